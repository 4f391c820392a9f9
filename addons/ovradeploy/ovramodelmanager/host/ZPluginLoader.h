// Makes one plug-in package available in its folder below the plug-in root,
// fetching it where the load mode allows.
//
// One loader serves one load() and ends it with one of the signals
// pluginLoadSuccess() or pluginLoadFailed(); pluginDirPath() then names the
// package's folder. Fetching goes through the process's package source. A
// fetch's success is the source's word that the folder is there; the loader
// does not test it again: its callers test the folder after every answer.
//
// When results arrive: the loader's own answers (InstalledOnly, an invalid
// package name, no package source) come on a later pass of the event loop,
// never from inside load(). A fetch's answer is passed on as the source gives
// it: a source that calls `done` inside fetch() makes load() emit before it
// returns, and one that calls `done` twice makes the loader emit twice (each
// call sets pluginDirPath()/errorString() afresh).
// Users must cope with both. A loader deleted before the answer is never
// touched by it.
//
// Thread contract: create, use and delete a loader on the application thread
// (its queued answers need that thread's event loop; debug and sanitizer
// builds check it); the instance counters may be read from any thread.
#pragma once

#include "pyxliteglobal.h"
#include "sync/OvraThreadChecker.h"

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
        // Any mode value other than InstalledOnly means this one.
        FetchWhenMissing = 1,
    };
    Q_ENUM(LoadMode)

    // `package` names the package; `title` is how progress and errors call it
    // (the package name when empty).
    ZPluginLoader(QObject* parent, const QString& package, const QString& title);
    ~ZPluginLoader() override;

    // Starts the load. A call while a load is running is ignored; after the
    // answer, a new call starts a new load.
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
    // A fetch's answer, passed on.
    void finish(bool ok, const QString& error);
    // The loader's own answer without fetching, given on a later event-loop pass.
    void answerLater(const QString& error);
    void answerInstalledOnly();
    void complete(const QString& dirPath, const QString& error);

    QString package_;
    QString title_;
    OvraThreadChecker applicationThread_;
    QString dirPath_ OVRA_GUARDED_BY(applicationThread_);
    QString error_ OVRA_GUARDED_BY(applicationThread_);
    bool running_ OVRA_GUARDED_BY(applicationThread_) = false;
};
