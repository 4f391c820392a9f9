// Writes a small, complete deployment into a folder, for the tests that drive
// the shared library from outside (in C, or from another process):
//   <dir>/plugins.ini       host settings (plug-in root, a repository folder
//                           that does not exist)
//   <dir>/catalog.key       catalogue key file
//   <dir>/plugins/...       configuration package with an encrypted catalogue,
//                           run configurations, and the packages "pa", "pb"
// Usage: abi_make_deployment DIR
#include "catalog/CatalogKeyFile.h"
#include "host/ZOpensslAesEncrypt.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QUrl>

#include <cstdio>

namespace {

bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

const char kCatalog[] = R"({
  "two": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "two.json", "resource": ["pa", "pb"]}}},
  "missing": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "two.json", "resource": ["absent"]}}}
})";

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const QString dir = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const QString root = dir + "/plugins";
    QDir(dir).removeRecursively();
    QByteArray key(32, '\0');
    QByteArray iv(16, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()), 8);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(iv.data()), 4);
    QByteArray cipher;
    const bool ok = QDir().mkpath(root + "/pa") && QDir().mkpath(root + "/pb") &&
                    ZOpensslAesEncrypt::aesOplEncryptCBCMode(key, iv, kCatalog, cipher) &&
                    writeFile(root + "/zwebaideployjson/config.json", cipher) &&
                    writeFile(root + "/zwebaideployjson/runconfig/two.json", "{}") &&
                    CatalogKeyFile::write(dir + "/catalog.key", key, iv);
    {
        QSettings settings(dir + "/plugins.ini", QSettings::IniFormat);
        settings.setValue("plugins/root", root);
        // A repository that is not there: loads serve the installed copies
        // with the reason, and fail for packages that are not installed.
        settings.setValue("repository/url", QUrl::fromLocalFile(dir + "/repository/").toString());
        settings.setValue("repository/publicKey", QString::fromLatin1(QByteArray(32, 'k').toBase64()));
    }
    if (!ok) {
        std::fprintf(stderr, "abi_make_deployment: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
