/*
 * Builds the sample data for the tool tests and runs the tool on it. The data takes one of two
 * ways: installSample() puts the packages straight into the plug-in root, while publishSample()
 * writes them to a content folder, packs that into a signed repository and points the settings at
 * it. Both draw on the same catalogue and name lists, which have to agree. The signing key is made
 * on first use and outlives resetDeployment(), but the settings do not, so a test has to publish
 * again after a reset.
 */
#include "ToolFixture.h"

#include "host/ZOpensslAesEncrypt.h"
#include "publisher/RepositoryPublisher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

namespace tooltest {

namespace {

// The model files: one large enough for the repository to report progress.
void writePackageFiles(const QString& dir, const QString& package)
{
    // 98304 bytes are 24576 values of four bytes, so the random fill leaves no remainder. Random
    // data hardly compresses, which keeps the archive about as large as the file.
    QByteArray model(96 * 1024, '\0');
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(model.data()), model.size() / 4);
    ToolFixture::writeFile(dir + QStringLiteral("/model/") + package + QStringLiteral(".bin"), model);
    ToolFixture::writeFile(dir + QStringLiteral("/params.json"), "{\"package\": \"" + package.toUtf8() + "\"}\n");
}

} // namespace

// runner_ is built from home_.path(). Members are initialised in the order of their declaration,
// so home_ has to be declared before runner_.
ToolFixture::ToolFixture()
    : deployment_(std::make_unique<ovratest::TestDeployment>()), runner_(home_.path() + QStringLiteral("/home"))
{
    EXPECT_TRUE(home_.isValid());
}

ToolFixture::~ToolFixture() = default;

void ToolFixture::resetDeployment()
{
    // Destroys the old deployment before the new one is built. The assignment alone would have
    // both alive for a moment.
    deployment_.reset();
    deployment_ = std::make_unique<ovratest::TestDeployment>();
}

QString ToolFixture::repositoryPublicKey()
{
    // Runs keygen on the first call only; later calls return the stored text, so repeated
    // publishing keeps the same key.
    if (publicKey_.isEmpty()) {
        QDir().mkpath(QFileInfo(signingKey()).absolutePath());
        const ovrarepo::RepositoryResult key = ovrarepo::RepositoryPublisher::keygen(signingKey(), &publicKey_);
        EXPECT_TRUE(key.ok()) << key.message.toStdString();
    }
    return publicKey_;
}

const char* ToolFixture::sampleCatalog()
{
    return R"({
  "alpha": {"windows": {
    "x86":   {"engine": "tnn", "runtimeconfig": "alpha.json", "resource": ["alpha-model", "tnn-runtime"]},
    "arm64": {"engine": "tnn", "runtimeconfig": "alpha.json", "resource": ["alpha-model-arm64"]}}},
  "beta": {"windows": {
    "x86":   {"engine": "ncnn", "runtimeconfig": "beta.json", "resource": ["beta-model"]}}},
  "vision": {"windows": {
    "x86":     {"engine": "openvino", "runtimeconfig": "vision-ov.json", "resource": ["vision-ov"]},
    "default": {"engine": "tflite", "runtimeconfig": "vision-tfl.json", "resource": ["vision-tfl"]}}},
  "lonely": {"windows": {
    "x86":   {"engine": "openvino", "runtimeconfig": "lonely.json", "resource": ["lonely-ov"]}}}
})";
}

QStringList ToolFixture::samplePackages()
{
    // Has to list each package that the catalogue names, for any architecture, or a load could ask
    // for one that was never published.
    return {QStringLiteral("alpha-model"), QStringLiteral("tnn-runtime"), QStringLiteral("alpha-model-arm64"),
            QStringLiteral("beta-model"),  QStringLiteral("vision-ov"),   QStringLiteral("vision-tfl"),
            QStringLiteral("lonely-ov")};
}

QStringList ToolFixture::sampleRunConfigs()
{
    return {QStringLiteral("alpha.json"), QStringLiteral("beta.json"), QStringLiteral("vision-ov.json"),
            QStringLiteral("vision-tfl.json"), QStringLiteral("lonely.json")};
}

QStringList ToolFixture::hostOptions() const
{
    return {QStringLiteral("--settings"), deployment_->settingsFile(), QStringLiteral("--key-file"),
            deployment_->keyFile(), QStringLiteral("--library"), ToolRunner::library()};
}

ToolResult ToolFixture::tool(const QStringList& arguments, const QByteArray& input, int timeoutMs) const
{
    return runner_.run(arguments, input, timeoutMs);
}

void ToolFixture::installSample()
{
    deployment_->writeCatalog(sampleCatalog());
    for (const QString& r : sampleRunConfigs())
        deployment_->writeRunConfig(r);
    for (const QString& p : samplePackages()) {
        deployment_->installPackage(p);
        writePackageFiles(deployment_->packageDir(p), p);
    }
}

QString ToolFixture::publishSample(ovrarepo::ArchiveFormat format, qint64 chunkSize)
{
    const QString content = dir() + QStringLiteral("/content");
    const QString repo = dir() + QStringLiteral("/repo");
    const QString config = content + QStringLiteral("/zwebaideployjson");
    // Encrypted with the key and IV of the current deployment, so that its key file opens the
    // catalogue after the download.
    writeFile(config + QStringLiteral("/config.json"),
              ovratest::TestDeployment::encrypt(deployment_->key(), deployment_->iv(), sampleCatalog()));
    for (const QString& r : sampleRunConfigs())
        writeFile(config + QStringLiteral("/runconfig/") + r, "{}\n");
    // The first entry has no comma, so each later one can begin with its own. The version ends in
    // the length of the name: "beta-model" has 10 characters and gets "1.0.10".
    QByteArray manifest = "{\"versions\": {\"zwebaideployjson\": \"7\"";
    for (const QString& p : samplePackages()) {
        writePackageFiles(content + QLatin1Char('/') + p, p);
        manifest += ", \"" + p.toUtf8() + "\": \"1.0." + QByteArray::number(p.size()) + "\"";
    }
    writeFile(content + QStringLiteral("/manifest.json"), manifest + "}}\n");

    (void)repositoryPublicKey();
    // Reads the key file from disk, which is why the call above has to create it first.
    const auto packed = ovrarepo::RepositoryPublisher::pack(content, repo, signingKey(), format, chunkSize);
    EXPECT_TRUE(packed.result.ok()) << packed.result.message.toStdString();
    pointAtRepository(QUrl::fromLocalFile(repo).toString());
    return repo;
}

void ToolFixture::pointAtRepository(const QString& url)
{
    deployment_->setSetting(QStringLiteral("repository/url"), url);
    deployment_->setSetting(QStringLiteral("repository/publicKey"), repositoryPublicKey());
}

void ToolFixture::writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // On failure ASSERT returns from this function only; the caller goes on with the file missing
    // or incomplete.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(data), data.size());
}

QByteArray ToolFixture::readFile(const QString& path)
{
    QFile f(path);
    // ASSERT cannot be used in a function that returns a value. After a failed open the test is
    // marked as failed and the caller gets an empty array.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

} // namespace tooltest
