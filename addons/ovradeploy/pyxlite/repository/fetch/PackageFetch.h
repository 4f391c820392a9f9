// Brings one package up to date: looks it up in the trusted index (its
// staged release when this machine takes it, StagedRollout), takes the
// package lock, asks whether the download may start now
// (DownloadConditions), fetches what the partial file lacks (RangeFetcher),
// has every chunk verified and the verified bytes unpacked into staging
// while the rest arrives (StreamingExtractor), and once the whole archive's SHA-256 matches
// moves the result into place. Every caller that asked for the package
// meanwhile shares it and gets its `done` once.
//
// The installed copy is served when the repository cannot be reached or has
// no usable index, or the download is deferred (done(true) with the reason
// as a warning); a trusted index naming a version that cannot be installed
// ends in failure with the installed copy untouched. Thread contract:
// application thread (the worker threads of the StreamingExtractor, and the
// free-space check's and the install step's own threads, report here through
// queued calls); the owner deletes it (deleteLater) after `finished`.
//
// Its stages run in order, each entered once (Stage): Created, Index (the
// trusted index is asked for), Lock (the package lock is waited for),
// Room (the free-space check runs on a thread of its own), Transfer (bytes
// arrive, are verified and unpacked), Install (the install step's thread
// moves the result into place), Finished. What one transfer
// from one place has got is an Attempt: fail-over to the next place starts a
// new one whole.
#pragma once

#include "RepositoryGlobal.h"
#include "MirrorWalk.h"
#include "Outcome.h"
#include "PackageStore.h"
#include "RepositoryIndex.h"
#include "RepositoryResult.h"
#include "RepositorySettings.h"

#include "host/ZPackageSource.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <functional>
#include <memory>
#include <atomic>
#include <thread>

class QNetworkAccessManager;

namespace ovrarepo {

class ChunkVerifier;
class FileManifest;
class IndexService;
class PackageLock;
class RangeFetcher;
class StreamingExtractor;

class PackageFetch : public QObject {
    Q_OBJECT
public:
    PackageFetch(const QString& package, QNetworkAccessManager* nam, IndexService* index, const PackageStore& store,
                 const RepositorySettings& settings, QObject* parent = nullptr);
    ~PackageFetch() override;

    const QString& package() const { return package_; }
    void addCaller(ZPackageSource::ProgressFn progress, ZPackageSource::DoneFn done);
    // Installs the index's version even when the record says it is
    // installed (a repair); set before start().
    void setReinstall(bool reinstall) { reinstall_ = reinstall; }
    void start();
    // Ends the fetch now with failure `why`; staging is removed, a partial
    // download kept.
    void cancel(const QString& why);

    // Called once, just before the callers' `done`s.
    std::function<void(PackageFetch*)> onFinished;

    // What the fetch did, for the journal and for hosts that ask why: its
    // outcome, the versions before and after, the bytes that came over the
    // network and those a partial file held already, and the place of the
    // archive (without credentials). Complete once `onFinished` is called.
    struct Summary {
        Outcome outcome;
        QString fromVersion;
        QString toVersion;
        qint64 bytesFetched = 0;
        qint64 bytesReused = 0;
        QString place;
        qint64 durationMs = 0;
    };
    const Summary& summary() const { return summary_; }

private:
    enum class Stage { Created, Index, Lock, Room, Transfer, Install, Finished };

    // What one transfer from one place has got so far.
    struct Attempt {
        int badChunk = -1;          // failed when asked again: the fetch fails once the rest is in
        int verifiedChunks = 0;
        qint64 verifiedBytes = 0;
        qint64 deliveredBytes = 0;  // format 1: bytes written, checked only at the end
        bool downloaded = false;    // announced as downloaded
        bool transferDone = false;  // every range asked for has arrived
        bool installPending = false; // staged and verified, waiting for the transfer's end
        qint64 shownHeld = 0;        // told to the callers: progress never goes back
    };

    // Moves on to `next`, a later stage than the present one.
    void enter(Stage next);

    struct Caller {
        ZPackageSource::ProgressFn progress;
        ZPackageSource::DoneFn done;
    };

    void onIndex(const RepositoryResult& result, const RepositoryIndex* index);
    void onLocked(int outcome);
    void onRoomChecked(const RepositoryResult& room);
    void startStream();
    void onScanned(const QVector<int>& verified, qint64 continueFrom);
    void onChunkVerified(int chunk);
    void onChunkFailed(int chunk);
    void onChunksWanted(const QVector<int>& chunks, qint64 bytes);
    // Starts the transfer of the chunks not in `have`.
    void startRanges(const QVector<bool>& have, qint64 continueFrom);
    void onStreamFinished(const RepositoryResult& result);
    void onTransferFailed(const RepositoryResult& result);
    void failOnBadChunk();
    void announceDownloaded();
    void report();
    // `keepArrived`: what was handed over is written to the partial file first.
    void stopStream(bool keepArrived = false);
    void completeInstall();
    void joinInstaller();
    void joinRoomCheck();
    // On the install thread: the staged files' manifest, written beside the
    // record: `recorded` when unpacking could record it, else read from the
    // folder (stops early when `stop` is set).
    static RepositoryResult recordFiles(const PackageStore& store, const QString& package, const QString& staging,
                                        const IndexEntry& entry, std::unique_ptr<FileManifest> recorded,
                                        const std::atomic<bool>* stop);

    // After a failure another place may fix (a server error, a missing
    // archive, bytes that do not match the index): starts again at the next
    // place; false when there is none.
    [[nodiscard]] bool failOver(const RepositoryResult& why);
    // `why`, naming the place, after the failures of the places before.
    [[nodiscard]] RepositoryResult atPlace(const RepositoryResult& why) const;
    void serveInstalledOr(const RepositoryResult& why);
    void fail(const RepositoryResult& why);
    void succeed(OutcomeCategory category = OutcomeCategory::UpToDate);
    void finish(bool ok, const QString& error);
    void dropPartial();
    void dropStaging();

    QString package_;
    QNetworkAccessManager* nam_;
    IndexService* index_;
    PackageStore store_;
    RepositorySettings settings_;
    QVector<Caller> callers_;
    IndexEntry entry_;
    MirrorWalk walk_; // the archive's places, in the order to try them
    PackageLock* lock_ = nullptr;
    QString partialPath_;
    QString stagingDir_;
    std::thread installer_; // the install step, off this thread
    std::thread roomCheck_; // the free-space check, off this thread
    std::atomic<bool> stopInstall_{false}; // cancel() while it records the files
    std::unique_ptr<ChunkVerifier> layout_; // where each chunk lies (the application thread's)
    std::unique_ptr<StreamingExtractor> stream_;
    std::unique_ptr<FileManifest> manifest_; // of staging, recorded while unpacking; null: walk it
    RangeFetcher* ranges_ = nullptr;
    quint64 run_ = 0;            // events of an earlier stream are dropped
    QVector<int> failures_;      // per chunk: times it failed its hash
    Attempt attempt_;
    Stage stage_ = Stage::Created;
    bool unpackStarted_ = false;
    bool reinstall_ = false;
    Summary summary_;
    QElapsedTimer clock_;
};

} // namespace ovrarepo
