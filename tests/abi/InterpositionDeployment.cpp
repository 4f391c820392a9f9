// Writes the deployment the interposing host drives:
//   <dir>/plugins.ini   host settings: plug-in root, and a file:// repository
//                       with its public key
//   <dir>/catalog.key   catalogue key file
//   <dir>/plugins/...   an encrypted catalogue whose resource "face-detect"
//                       has one package per architecture: "fd-x86"
//                       installed, "fd-arm" only in the repository
//   <dir>/repo/...      the signed repository
// Usage: abi_interposition_deployment DIR
#include "catalog/CatalogKeyFile.h"
#include "host/ZOpensslAesEncrypt.h"
#include "publisher/RepositoryPublisher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QUrl>

#include <cstdio>

namespace {

// The result of mkpath is not tested because a folder that could not be made shows up as a failed
// open. A short write also counts as failure.
bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Both architectures share engine and run configuration, so the package name alone tells which
// entry was used. The names must match the folders main writes: fd-x86 under plugins, fd-arm under
// content.
const char kCatalog[] = R"({
  "face-detect": {"windows": {
    "x86": {"engine": "tnn", "runtimeconfig": "fd.json", "resource": ["fd-x86"]},
    "arm64": {"engine": "tnn", "runtimeconfig": "fd.json", "resource": ["fd-arm"]}}}
})";

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const QString dir = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const QString root = dir + "/plugins";
    // Empties the whole folder first, since an fd-arm installed by an earlier run would make the
    // host's "not installed yet" check fail. Whatever else DIR holds is lost.
    QDir(dir).removeRecursively();
    QByteArray key(32, '\0');
    QByteArray iv(16, '\0');
    // fillRange counts 32-bit words, not bytes: 8 words fill the 32 bytes of the key, and 4 words
    // the 16 bytes of the vector.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()), 8);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(iv.data()), 4);
    QByteArray cipher;
    QString publicKey;
    // The steps run in order and stop at the first failure: the folder must exist before keygen
    // writes repo.pem into it. The arm package goes to content, outside the plug-in root, so it
    // can be packed without being installed.
    bool ok = QDir().mkpath(dir) &&
              ovrarepo::RepositoryPublisher::keygen(dir + "/repo.pem", &publicKey).ok() &&
              writeFile(dir + "/content/fd-arm/model.bin", "arm weights") &&
              writeFile(root + "/fd-x86/model.bin", "x86 weights") &&
              ZOpensslAesEncrypt::aesOplEncryptCBCMode(key, iv, kCatalog, cipher) &&
              writeFile(root + "/zwebaideployjson/config.json", cipher) &&
              writeFile(root + "/zwebaideployjson/runconfig/fd.json", "{}") &&
              CatalogKeyFile::write(dir + "/catalog.key", key, iv);
    if (ok) {
        // Packs what was written under content, using the key file that keygen made, so it runs
        // only when all of the steps above succeeded.
        const auto packed = ovrarepo::RepositoryPublisher::pack(dir + "/content", dir + "/repo", dir + "/repo.pem",
                                                                ovrarepo::ArchiveFormat::TarGz);
        ok = packed.result.ok();
    }
    {
        // The block ends the life of the QSettings object, whose destructor writes pending values
        // to the file, before the result is reported.
        QSettings settings(dir + "/plugins.ini", QSettings::IniFormat);
        settings.setValue("plugins/root", root);
        settings.setValue("repository/url", QUrl::fromLocalFile(dir + "/repo").toString());
        settings.setValue("repository/publicKey", publicKey);
    }
    if (!ok) {
        std::fprintf(stderr, "abi_interposition_deployment: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
