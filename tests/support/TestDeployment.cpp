/*
 * Builds a throwaway host setup in a temporary folder and points the process at it. The
 * constructor saves two environment variables, redirects them, writes the files they name and only
 * then reloads the settings; the destructor restores the variables and reloads again. The other
 * helpers put packages, catalogue and settings into the same folder.
 */
#include "TestDeployment.h"

#include "host/ZOpensslAesEncrypt.h"
#include "host/ZPluginsSettings.h"
#include "host/zpluginconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace ovratest {
namespace {

QByteArray randomBytes(int n)
{
    QByteArray out(n, '\0');
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return out;
}

// Creates missing parent folders, so callers can pass nested paths. A failed ASSERT returns from
// this helper only: the test is marked failed, but the caller goes on.
void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(data), data.size());
}

// qgetenv() gives an empty array both for an unset variable and for an empty one; `had` keeps them
// apart for restoreEnv().
void saveEnv(const char* name, QByteArray& old, bool& had)
{
    had = qEnvironmentVariableIsSet(name);
    old = qgetenv(name);
}

void restoreEnv(const char* name, const QByteArray& old, bool had)
{
    if (had)
        qputenv(name, old);
    else
        qunsetenv(name);
}

} // namespace

// The key file holds these as 64 and 32 hex digits. The IV has the length of one AES block, as CBC
// needs.
TestDeployment::TestDeployment()
    : key_(randomBytes(32)), iv_(randomBytes(16))
{
    EXPECT_TRUE(tmp_.isValid());
    saveEnv("OVRA_SETTINGS", oldSettings_, hadSettings_);
    saveEnv("OVRA_CATALOG_KEY_FILE", oldKeyFile_, hadKeyFile_);
    QDir().mkpath(pluginRoot());
    qputenv("OVRA_SETTINGS", settingsFile().toLocal8Bit());
    qputenv("OVRA_CATALOG_KEY_FILE", keyFile().toLocal8Bit());
    {
        // The inner scope destroys the QSettings object, which writes its changes to the file,
        // before the settings are reloaded below.
        QSettings s(settingsFile(), QSettings::IniFormat);
        s.setValue("plugins/root", pluginRoot());
    }
    writeKeyFileText("[catalog]\nkey=" + key_.toHex() + "\niv=" + iv_.toHex() + "\n");
    zpluginconfig::reloadSettings();
}

TestDeployment::~TestDeployment()
{
    // Members are destroyed after this body, so the process has left the temporary folder before
    // tmp_ removes it.
    restoreEnv("OVRA_SETTINGS", oldSettings_, hadSettings_);
    restoreEnv("OVRA_CATALOG_KEY_FILE", oldKeyFile_, hadKeyFile_);
    zpluginconfig::reloadSettings();
}

QString TestDeployment::pluginRoot() const { return tmp_.path() + "/plugins"; }
QString TestDeployment::settingsFile() const { return tmp_.path() + "/plugins.ini"; }
QString TestDeployment::keyFile() const { return tmp_.path() + "/catalog.key"; }
QString TestDeployment::packageDir(const QString& package) const { return pluginRoot() + "/" + package; }

void TestDeployment::installPackage(const QString& package, const QStringList& files)
{
    ASSERT_TRUE(QDir().mkpath(packageDir(package)));
    for (const QString& f : files)
        writeFile(packageDir(package) + "/" + f, QByteArray());
}

void TestDeployment::removePackage(const QString& package)
{
    QDir(packageDir(package)).removeRecursively();
}

QByteArray TestDeployment::encrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain)
{
    QByteArray cipher;
    EXPECT_TRUE(ZOpensslAesEncrypt::aesOplEncryptCBCMode(key, iv, plain, cipher));
    return cipher;
}

QByteArray TestDeployment::encryptUnderAKeyWhosePaddingFits(const QByteArray& key, const QByteArray& iv,
                                                              const QByteArray& plain)
{
    // Each round writes n over the first bytes of the key, giving a different key every time. At
    // about one fit in 256 the loop normally ends after a few hundred rounds; the bound only stops
    // an endless search.
    for (quint32 n = 0; n < 100000; ++n) {
        QByteArray other(32, 'o');
        std::memcpy(other.data(), &n, sizeof n);
        // The real key would decrypt the text correctly, which is not the case wanted here.
        if (other == key)
            continue;
        const QByteArray cipher = encrypt(other, iv, plain);
        QByteArray decrypted;
        if (ZOpensslAesEncrypt::aesOplDecryptCBCMode(key, iv, cipher, decrypted))
            return cipher;
    }
    ADD_FAILURE() << "no other key found whose padding fits";
    return {};
}

void TestDeployment::writeCatalog(const std::string& json)
{
    // Uses the fixture's own key_ even after writeKeyFileText() has stored another key, so a test
    // can make the two disagree.
    writeConfigText(encrypt(key_, iv_, QByteArray::fromStdString(json)));
}

void TestDeployment::writeConfigText(const QByteArray& text)
{
    writeFile(packageDir("zwebaideployjson") + "/config.json", text);
}

void TestDeployment::writeRunConfig(const QString& file)
{
    writeFile(packageDir("zwebaideployjson") + "/runconfig/" + file, "{}");
}

void TestDeployment::setSetting(const QString& key, const QVariant& value)
{
    {
        QSettings s(settingsFile(), QSettings::IniFormat);
        s.setValue(key, value);
    }
    zpluginconfig::reloadSettings();
}

void TestDeployment::writeKeyFileText(const QByteArray& text)
{
    writeFile(keyFile(), text);
    QFile::setPermissions(keyFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace ovratest
