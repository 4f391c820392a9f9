// A complete, private deployment for one test: a plug-in root, the host
// settings file, the catalogue key file, and helpers to install packages and
// write an encrypted catalogue. The process environment points at it for the
// fixture's lifetime (OVRA_SETTINGS, OVRA_CATALOG_KEY_FILE), so tests that
// use it must not run in parallel within one process.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <string>

namespace ovratest {

class TestDeployment {
public:
    TestDeployment();
    ~TestDeployment();
    TestDeployment(const TestDeployment&) = delete;
    TestDeployment& operator=(const TestDeployment&) = delete;

    QString dir() const { return tmp_.path(); }
    QString pluginRoot() const;
    QString settingsFile() const;
    QString keyFile() const;
    QString packageDir(const QString& package) const;

    // The catalogue key and IV of this deployment (random per fixture).
    const QByteArray& key() const { return key_; }
    const QByteArray& iv() const { return iv_; }

    // Creates <root>/<package> with the given relative files (empty content).
    void installPackage(const QString& package, const QStringList& files = {});
    void removePackage(const QString& package);

    // Encrypts `json` under this deployment's key into the configuration
    // package's config.json (creating the package folder).
    void writeCatalog(const std::string& json);
    // Writes config.json exactly as given.
    void writeConfigText(const QByteArray& text);
    // Creates runconfig/<file> in the configuration package.
    void writeRunConfig(const QString& file);

    // Writes a host setting and makes the plug-in services read them again.
    void setSetting(const QString& key, const QVariant& value);
    // Rewrites the key file with the given text.
    void writeKeyFileText(const QByteArray& text);

    static QByteArray encrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain);
    // `plain` encrypted under some other key, chosen so that decrypting it
    // with `key` and `iv` passes the padding check (about one other key in
    // 256 does): what a wrong key looks like when the padding fits by chance.
    static QByteArray encryptUnderAKeyWhosePaddingFits(const QByteArray& key, const QByteArray& iv,
                                                        const QByteArray& plain);

private:
    QTemporaryDir tmp_;
    QByteArray key_;
    QByteArray iv_;
    QByteArray oldSettings_;
    QByteArray oldKeyFile_;
    bool hadSettings_ = false;
    bool hadKeyFile_ = false;
};

} // namespace ovratest
