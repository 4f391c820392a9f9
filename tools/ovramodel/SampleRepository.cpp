/*
 * Builds a complete demo deployment on disk from the tables below. The catalogue text, the package
 * table and the run configuration list describe one deployment and must agree by name. build()
 * does the work in a fixed order: keys, encrypted configuration package, model packages with a
 * manifest of versions, signed repository, then the plug-in root and settings. Each step uses
 * files or keys left by earlier ones, and the first failure ends the build with its reason,
 * leaving what was already written in place.
 */
#include "SampleRepository.h"

#include "FolderMaker.h"

#include "catalog/CatalogKeyFile.h"
#include "catalog/ConfigPackage.h"
#include "host/ZOpensslAesEncrypt.h"
#include "publisher/RepositoryPublisher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>
#include <QUrl>

namespace {

// tnn and ncnn on x86 and arm64; an openvino resource on x86 whose "default"
// entry (tflite) answers under openvinoStatus 1.
const char kCatalog[] = R"({
  // Resource catalogue of the sample deployment.
  "face-detect": {
    "windows": {
      "x86":   {"engine": "tnn", "runtimeconfig": "face-detect-tnn.json",
                "resource": ["face-detect-tnn-x86", "tnn-runtime-x86"]},
      "arm64": {"engine": "tnn", "runtimeconfig": "face-detect-tnn.json",
                "resource": ["face-detect-tnn-arm64", "tnn-runtime-arm64"]}
    }
  },
  "text-recognition": {
    "windows": {
      "x86":   {"engine": "ncnn", "runtimeconfig": "text-recognition-ncnn.json",
                "resource": ["text-recognition-ncnn", "ncnn-runtime-x86"]},
      "arm64": {"engine": "ncnn", "runtimeconfig": "text-recognition-ncnn.json",
                "resource": ["text-recognition-ncnn", "ncnn-runtime-arm64"]}
    }
  },
  "background-blur": {
    "windows": {
      "x86":     {"engine": "openvino", "runtimeconfig": "background-blur-openvino.json",
                  "resource": ["background-blur-openvino"]},
      "default": {"engine": "tflite", "runtimeconfig": "background-blur-tflite.json",
                  "resource": ["background-blur-tflite"]}
    }
  }
}
)";

// One row per model package. The engine text only goes into the package's README and params.json;
// the size is in KiB and build() multiplies it by 1024.
struct ModelPackage {
    const char* name;
    const char* engine;
    int kib; // model size
};

// These names must match the "resource" lists in kCatalog. A package may serve several entries:
// text-recognition-ncnn is named for both x86 and arm64, so it has one row.
const ModelPackage kPackages[] = {
    {"face-detect-tnn-x86", "tnn", 768},
    {"face-detect-tnn-arm64", "tnn", 768},
    {"tnn-runtime-x86", "tnn", 1536},
    {"tnn-runtime-arm64", "tnn", 1536},
    {"text-recognition-ncnn", "ncnn", 1024},
    {"ncnn-runtime-x86", "ncnn", 1280},
    {"ncnn-runtime-arm64", "ncnn", 1280},
    {"background-blur-openvino", "openvino", 512},
    {"background-blur-tflite", "tflite", 384},
};

// The same names as the "runtimeconfig" values in kCatalog; a new catalogue entry needs its file
// here too.
const char* kRunConfigs[] = {"face-detect-tnn.json", "text-recognition-ncnn.json", "background-blur-openvino.json",
                             "background-blur-tflite.json"};

// The size is also the seed, so equal sizes give equal bytes: both face-detect packages, at 768
// KiB, hold the same model data.
QByteArray noise(int bytes)
{
    QByteArray out(bytes, '\0');
    QRandomGenerator generator(static_cast<quint32>(bytes)); // content need not be secret, only incompressible
    // Fills whole 32-bit words, so 768 KiB takes 196608 of them. A size that is not a multiple of
    // 4 would keep up to three zero bytes at its end; the sizes from kPackages are multiples of
    // 1024.
    generator.fillRange(reinterpret_cast<quint32*>(out.data()), bytes / 4);
    return out;
}

} // namespace

SampleRepository::SampleRepository(const QString& folder) : folder_(QDir::cleanPath(folder)) {}

// Both have an x86 and an arm64 entry of their own in kCatalog, so neither depends on a "default"
// entry.
QStringList SampleRepository::demoResources() { return {QStringLiteral("face-detect"), QStringLiteral("text-recognition")}; }

// Written by hand rather than derived from kCatalog, so the two must be changed together.
QString SampleRepository::catalogSummary()
{
    return QStringLiteral("face-detect (tnn; x86, arm64), text-recognition (ncnn; x86, arm64), background-blur "
                          "(openvino on x86, \"default\" entry tflite)");
}

// The text carries a // comment, so whatever reads it must accept more than strict JSON.
QByteArray SampleRepository::catalogDocument() { return QByteArray(kCatalog); }

// Creates the missing parent folders first, so callers can name nested paths freely. An existing
// file is replaced. The error pointer must not be null, since the failure path writes through it.
bool SampleRepository::writeFile(const QString& path, const QByteArray& data, QString* error) const
{
    if (!FolderMaker::makePath(QFileInfo(path).absolutePath(), error))
        return false;
    QFile f(path);
    // A short write counts as a failure just like a refused open.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

// Lays out one package folder below the content folder: README.txt, model/<package>.bin and
// model/params.json. The && chain stops at the first file that fails, so error keeps that file's
// reason.
bool SampleRepository::writeModelPackage(const QString& package, const QString& engine, int modelBytes,
                                         QString* error) const
{
    const QString dir = contentFolder() + QLatin1Char('/') + package;
    const QByteArray about = QStringLiteral("%1: sample %2 package of the ovramodel demo\n").arg(package, engine).toUtf8();
    return writeFile(dir + QStringLiteral("/README.txt"), about, error) &&
           writeFile(dir + QStringLiteral("/model/") + package + QStringLiteral(".bin"), noise(modelBytes), error) &&
           writeFile(dir + QStringLiteral("/model/params.json"),
                     QStringLiteral("{\"engine\": \"%1\", \"precision\": \"fp16\"}\n").arg(engine).toUtf8(), error);
}

bool SampleRepository::build(QString* error)
{
    // Keys: the catalogue's AES key and IV, and the repository's signing pair.
    SecretBytes key(32);
    SecretBytes iv(16);
    // fillRange counts 32-bit words, not bytes: 8 words fill the 32-byte key and 4 words the
    // 16-byte IV.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()), 8);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(iv.data()), 4);
    QString why;
    // The signing key's path lies inside this folder, so it has to exist before keygen runs.
    if (!FolderMaker::makePrivatePath(folder_ + QStringLiteral("/keys"), error))
        return false;
    if (!CatalogKeyFile::write(keyFile(), key, iv, &why)) {
        *error = QStringLiteral("cannot write the catalogue key file %1: %2").arg(keyFile(), why);
        return false;
    }
    QString publicKey;
    const ovrarepo::RepositoryResult keygen = ovrarepo::RepositoryPublisher::keygen(signingKey(), &publicKey);
    if (!keygen.ok()) {
        *error = keygen.message;
        return false;
    }

    // The configuration package: encrypted catalogue and run configurations.
    QByteArray cipher;
    // Uses the same key and IV that were just stored in the key file; otherwise the catalogue
    // could not be read back with that file.
    const bool encrypted = ZOpensslAesEncrypt::aesOplEncryptCBCMode(key, iv, catalogDocument(), cipher);
    const QString config = contentFolder() + QLatin1Char('/') + QLatin1String(kConfigPackageName);
    if (!encrypted) {
        *error = QStringLiteral("cannot encrypt the sample catalogue");
        return false;
    }
    // Despite its extension, this file holds the cipher bytes, not readable JSON.
    if (!writeFile(config + QStringLiteral("/config.json"), cipher, error))
        return false;
    for (const char* runConfig : kRunConfigs) {
        const QByteArray text = QStringLiteral("{\"model\": \"%1\", \"threads\": 2}\n").arg(QLatin1String(runConfig)).toUtf8();
        if (!writeFile(config + QStringLiteral("/runconfig/") + QLatin1String(runConfig), text, error))
            return false;
    }
    // The configuration package opens the object without a comma, so each model package can simply
    // append one starting with ", ".
    QString manifest = QStringLiteral("{\"versions\": {\"%1\": \"2024.06.1\"").arg(QLatin1String(kConfigPackageName));
    for (const ModelPackage& p : kPackages) {
        if (!writeModelPackage(QLatin1String(p.name), QLatin1String(p.engine), p.kib * 1024, error))
            return false;
        manifest += QStringLiteral(", \"%1\": \"1.0.0\"").arg(QLatin1String(p.name));
    }
    manifest += QStringLiteral("}}\n");
    if (!writeFile(contentFolder() + QStringLiteral("/manifest.json"), manifest.toUtf8(), error))
        return false;

    // Takes the content folder as it now stands, so every package and the manifest must be written
    // before this.
    const ovrarepo::RepositoryPublisher::PackResult packed =
        ovrarepo::RepositoryPublisher::pack(contentFolder(), repository(), signingKey(), ovrarepo::ArchiveFormat::TarGz);
    if (!packed.result.ok()) {
        *error = packed.result.message;
        return false;
    }
    // Set only once packing succeeded; until then serial() is 0 and packages() is empty.
    serial_ = packed.serial;
    packages_ = packed.packages;

    if (!FolderMaker::makePath(pluginRoot(), error))
        return false;
    {
        QSettings settings(settingsFile(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("plugins/root"), pluginRoot());
        settings.setValue(QStringLiteral("repository/url"), QUrl::fromLocalFile(repository()).toString());
        settings.setValue(QStringLiteral("repository/publicKey"), publicKey);
        // QSettings writes lazily, so without this sync the status checked next would not yet show
        // a failed write.
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            *error = QStringLiteral("cannot write %1").arg(settingsFile());
            return false;
        }
    }
    return true;
}
