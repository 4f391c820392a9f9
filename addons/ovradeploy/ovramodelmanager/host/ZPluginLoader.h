// Makes one plug-in package available in its folder below the plug-in root,
// fetching it where the load mode allows.
//
// One loader serves one load() and ends it with exactly one of the signals
// pluginLoadSuccess() or pluginLoadFailed(); pluginDirPath() then names the
// package's folder. Fetching goes through the process's package source.
// Thread contract: create, use and delete a loader on the application thread.
#pragma once

#include "pyxliteglobal.h"

#include <QObject>
#include <QString>

class PYXLITE_API ZPluginLoader : public QObject {
    Q_OBJECT
public:
    enum LoadMode {
        // Succeeds only when the package's folder is present; never fetches.
        InstalledOnly = 0,
        // Asks the package source, which fetches the package when it is
        // missing or out of date; without a source, behaves as InstalledOnly.
        FetchWhenMissing = 1,
    };
    Q_ENUM(LoadMode)

    // `package` names the package; `title` is how progress and errors call it
    // (the package name when empty).
    ZPluginLoader(QObject* parent, const QString& package, const QString& title);
    ~ZPluginLoader() override;

    void load(LoadMode mode);

    // The package's folder; empty until a load has succeeded.
    QString pluginDirPath() const;
    // Why the last load failed, for the host to read; empty otherwise.
    QString errorString() const;
    QString packageName() const;
    QString title() const;

    // Loaders made and alive in this process, for leak checks.
    static int instancesCreated();
    static int instancesAlive();

signals:
    void pluginLoadSuccess();
    void pluginLoadFailed();
    void downloadProgress(qint64 received, qint64 total);

private:
    void finish(bool ok, const QString& error);

    QString package_;
    QString title_;
    QString dirPath_;
    QString error_;
};
