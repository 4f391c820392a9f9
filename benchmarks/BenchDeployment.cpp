/*
 * Builds a throwaway plug-in tree with its own settings and key file and points the process
 * environment at it. The constructor saves the old variables, writes both files, sets the
 * variables and reloads the path settings; the destructor puts the variables back and reloads
 * again. The catalogue is encrypted with the same random key and IV that the key file holds.
 */
#include "BenchDeployment.h"

#include "catalog/ConfigPackage.h"
#include "host/ZOpensslAesEncrypt.h"
#include "host/zpluginconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <openssl/rand.h>

namespace {

bool writeFile(const QString& path, const QByteArray& data)
{
    // Missing parent folders are made here, so a caller can name a file in a package that has no
    // folder yet.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray randomBytes(int n)
{
    QByteArray out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1)
        return QByteArray();
    // An empty array marks failure; the constructor catches it by its size checks and leaves
    // valid_ false.
    return out;
}

} // namespace

BenchDeployment::BenchDeployment()
    : tmp_(std::make_unique<QTemporaryDir>(temporaryBase() + QStringLiteral("/ovra-bench-XXXXXX")))
    , key_(randomBytes(32))
    , iv_(randomBytes(16))
{
    // Saved before the first early return, because the destructor restores both variables even
    // after a failed setup. The flags tell a variable that was set but empty from one that was
    // unset.
    hadSettings_ = qEnvironmentVariableIsSet("OVRA_SETTINGS");
    oldSettings_ = qgetenv("OVRA_SETTINGS");
    hadKeyFile_ = qEnvironmentVariableIsSet("OVRA_CATALOG_KEY_FILE");
    oldKeyFile_ = qgetenv("OVRA_CATALOG_KEY_FILE");
    if (!tmp_->isValid() || key_.size() != 32 || iv_.size() != 16 || !QDir().mkpath(pluginRoot()))
        return;
    const QString settings = dir() + QStringLiteral("/plugins.ini");
    const QString keyFile = dir() + QStringLiteral("/catalog.key");
    {
        QSettings s(settings, QSettings::IniFormat);
        s.setValue(QStringLiteral("plugins/root"), pluginRoot());
        // Writes the file now, so that status() can report a failed write.
        s.sync();
        if (s.status() != QSettings::NoError)
            return;
    }
    if (!writeFile(keyFile, "[catalog]\nkey=" + key_.toHex() + "\niv=" + iv_.toHex() + "\n"))
        return;
    QFile::setPermissions(keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    qputenv("OVRA_SETTINGS", settings.toLocal8Bit());
    qputenv("OVRA_CATALOG_KEY_FILE", keyFile.toLocal8Bit());
    // The root is cached, so the new OVRA_SETTINGS counts only after a reload; the comparison
    // below checks that it took effect.
    zpluginconfig::reloadSettings();
    valid_ = zpluginconfig::pluginRootPath() == QDir::cleanPath(pluginRoot());
}

BenchDeployment::~BenchDeployment()
{
    if (hadSettings_)
        qputenv("OVRA_SETTINGS", oldSettings_);
    else
        qunsetenv("OVRA_SETTINGS");
    if (hadKeyFile_)
        qputenv("OVRA_CATALOG_KEY_FILE", oldKeyFile_);
    else
        qunsetenv("OVRA_CATALOG_KEY_FILE");
    // Comes after the variables are restored, so that the next path query reads the earlier
    // settings again.
    zpluginconfig::reloadSettings();
}

QString BenchDeployment::configFile() const
{
    return packageDir(QString::fromLatin1(kConfigPackageName)) + QStringLiteral("/config.json");
}

bool BenchDeployment::installPackage(const QString& package)
{
    return writeFile(packageDir(package) + QStringLiteral("/model.bin"), QByteArray(64, 'm'));
}

bool BenchDeployment::writeCatalog(const std::string& json)
{
    QByteArray cipher;
    if (!ZOpensslAesEncrypt::aesOplEncryptCBCMode(key_, iv_, QByteArray::fromStdString(json), cipher))
        return false;
    return writeFile(configFile(), cipher);
}

bool BenchDeployment::writeRunConfig(const QString& file)
{
    return writeFile(packageDir(QString::fromLatin1(kConfigPackageName)) + QStringLiteral("/runconfig/") + file, "{}");
}

QString BenchDeployment::temporaryBase()
{
    const QString chosen = qEnvironmentVariable("OVRA_BENCH_TMPDIR");
    return chosen.isEmpty() ? QDir::tempPath() : chosen;
}
