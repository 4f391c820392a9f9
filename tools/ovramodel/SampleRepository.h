// The demo's sample deployment, built in a folder from nothing: fresh keys
// (catalogue key file, repository signing key), a configuration package
// whose encrypted catalogue holds a few resources for several engines and
// architectures, small model packages, the signed repository they are
// published to, an empty plug-in root, and a host settings file naming the
// root and the repository (file:// url and public key).
//
// Plain synchronous class; main thread. No key is ever printed.
#pragma once

#include <QString>
#include <QStringList>

class SampleRepository {
public:
    explicit SampleRepository(const QString& folder);

    // Writes everything; false with the reason.
    [[nodiscard]] bool build(QString* error);

    QString folder() const { return folder_; }
    QString settingsFile() const { return folder_ + QStringLiteral("/plugins.ini"); }
    QString keyFile() const { return folder_ + QStringLiteral("/catalog.key"); }
    QString signingKey() const { return folder_ + QStringLiteral("/keys/repository.pem"); }
    QString contentFolder() const { return folder_ + QStringLiteral("/content"); }
    QString repository() const { return folder_ + QStringLiteral("/repo"); }
    QString pluginRoot() const { return folder_ + QStringLiteral("/plugins"); }

    quint64 serial() const { return serial_; }
    const QStringList& packages() const { return packages_; }

    // The two resources the demo loads, and what the catalogue holds.
    static QStringList demoResources();
    static QString catalogSummary();
    // The plain catalogue document.
    static QByteArray catalogDocument();

private:
    bool writeFile(const QString& path, const QByteArray& data, QString* error) const;
    bool writeModelPackage(const QString& package, const QString& engine, int modelBytes, QString* error) const;

    QString folder_;
    quint64 serial_ = 0;
    QStringList packages_;
};
