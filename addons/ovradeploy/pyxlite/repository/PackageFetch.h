// Brings one package up to date: looks it up in the trusted index, takes the
// package lock, downloads (resuming a partial file), checks size and SHA-256
// while the bytes stream, unpacks into staging and moves the result into
// place. Every caller that asked for the package meanwhile shares it and
// gets its `done` once.
//
// The installed copy is served when the repository cannot be reached or has
// no usable index (done(true) with the reason as a warning); a trusted index naming a version that cannot be installed
// ends in failure with the installed copy untouched. Thread contract:
// application thread; the owner deletes it (deleteLater) after `finished`.
#pragma once

#include "RepositoryGlobal.h"
#include "PackageStore.h"
#include "RepositoryIndex.h"
#include "RepositoryResult.h"
#include "RepositorySettings.h"
#include "Sha256.h"

#include "ZPackageSource.h"

#include <QFile>
#include <QObject>
#include <QVector>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QTimer;

namespace ovrarepo {

class ArchiveExtractor;
class IndexService;
class PackageLock;
class UrlFetch;

class OVRAREPO_API PackageFetch : public QObject {
    Q_OBJECT
public:
    PackageFetch(const QString& package, QNetworkAccessManager* nam, IndexService* index, const PackageStore& store,
                 const RepositorySettings& settings, QObject* parent = nullptr);
    ~PackageFetch() override;

    const QString& package() const { return package_; }
    void addCaller(ZPackageSource::ProgressFn progress, ZPackageSource::DoneFn done);
    void start();
    // Ends the fetch now with failure `why`; staging is removed, a partial
    // download kept.
    void cancel(const QString& why);

    // Called once, just before the callers' `done`s.
    std::function<void(PackageFetch*)> onFinished;

private:
    struct Caller {
        ZPackageSource::ProgressFn progress;
        ZPackageSource::DoneFn done;
    };

    void onIndex(const RepositoryResult& result, const RepositoryIndex* index);
    void onLocked(int outcome);
    void hashPartialStep();
    void download(qint64 from);
    RepositoryResult onResponse(qint64 from, int status, qint64 contentLength, const QByteArray& contentRange);
    RepositoryResult onData(const char* data, qint64 size);
    void onDownloaded(const RepositoryResult& result, int status, qint64 from);
    void verify();
    void unpackStep();
    void installStaged();
    void restartDownload();

    void serveInstalledOr(const RepositoryResult& why);
    void fail(const RepositoryResult& why);
    void succeed();
    void finish(bool ok, const QString& error);
    void dropPartial();
    void dropStaging();
    // Work done in bounded steps, one per event loop turn.
    enum class Work : int { None = 0, HashPartial = 1, Unpack = 2 };
    void runSteps(Work work);

    QString package_;
    QNetworkAccessManager* nam_;
    IndexService* index_;
    PackageStore store_;
    RepositorySettings settings_;
    QVector<Caller> callers_;
    IndexEntry entry_;
    PackageLock* lock_ = nullptr;
    UrlFetch* fetch_ = nullptr;
    QTimer* stepTimer_ = nullptr;
    Work step_ = Work::None;
    QString partialPath_;
    QFile partial_;
    QFile prefix_; // the partial file, read back to hash what it holds
    Sha256 hash_;
    qint64 received_ = 0;
    bool restartFromZero_ = false;
    bool restarted_ = false;
    QString stagingDir_;
    std::unique_ptr<ArchiveExtractor> extractor_;
    bool unpackStarted_ = false;
    bool finished_ = false;
};

} // namespace ovrarepo
