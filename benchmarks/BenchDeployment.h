// A private deployment for benchmarks: a plug-in root, the host settings
// file and the catalogue key file in a temporary folder, with the process
// environment pointed at them (OVRA_SETTINGS, OVRA_CATALOG_KEY_FILE) for the
// object's lifetime. The folder is below temporaryBase().
//
// Thread contract: construct, change and destroy on one thread while no
// manager reads the deployment; the getters from any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <string>

class BenchDeployment {
public:
    BenchDeployment();
    ~BenchDeployment();
    BenchDeployment(const BenchDeployment&) = delete;
    BenchDeployment& operator=(const BenchDeployment&) = delete;

    bool isValid() const { return valid_; }
    QString dir() const { return tmp_->path(); }
    QString pluginRoot() const { return dir() + QStringLiteral("/plugins"); }
    QString packageDir(const QString& package) const { return pluginRoot() + QLatin1Char('/') + package; }
    QString configFile() const;
    const QByteArray& key() const { return key_; }
    const QByteArray& iv() const { return iv_; }

    // Creates <root>/<package> with one small file in it.
    bool installPackage(const QString& package);
    // Encrypts `json` into the configuration package's config.json.
    bool writeCatalog(const std::string& json);
    // Creates runconfig/<file> in the configuration package.
    bool writeRunConfig(const QString& file);

    // $OVRA_BENCH_TMPDIR when set, else the system's temporary folder.
    static QString temporaryBase();

private:
    std::unique_ptr<QTemporaryDir> tmp_;
    QByteArray key_;
    QByteArray iv_;
    QByteArray oldSettings_;
    QByteArray oldKeyFile_;
    bool hadSettings_ = false;
    bool hadKeyFile_ = false;
    bool valid_ = false;
};
