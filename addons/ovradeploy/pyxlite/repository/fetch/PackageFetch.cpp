#include "PackageFetch.h"

#include "ChunkVerifier.h"
#include "DeferredRemoval.h"
#include "DiskSpace.h"
#include "DownloadConditions.h"
#include "FileManifest.h"
#include "IndexService.h"
#include "MirrorSet.h"
#include "InstallStepHook.h"
#include "InstallSync.h"
#include "PackageLock.h"
#include "RangeFetcher.h"
#include "RepositoryLog.h"
#include "StagedRollout.h"
#include "StreamingExtractor.h"
#include "UrlFetch.h"
#include "VerifiedBytes.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <pthread.h>

namespace ovrarepo {
namespace {

RepositoryResult failure(RepositoryError e, const QString& why) { return RepositoryResult::failure(e, why); }

// Bytes pushed towards the verifier and not yet written: a few chunks.
qint64 queueBytesFor(const IndexEntry& entry)
{
    const qint64 chunk = entry.hasChunks() ? entry.chunkSize : (4 << 20);
    return qBound<qint64>(4 << 20, 4 * chunk, 32 << 20);
}


} // namespace

PackageFetch::PackageFetch(const QString& package, QNetworkAccessManager* nam, IndexService* index, const PackageStore& store,
                           const RepositorySettings& settings, QObject* parent)
    : QObject(parent), package_(package), nam_(nam), index_(index), store_(store), settings_(settings)
{
}

PackageFetch::~PackageFetch()
{
    if (stage_ != Stage::Finished)
        cancel(QStringLiteral("The package source was closed before %1 was fetched.").arg(package_));
    stopStream();
    joinRoomCheck();
    joinInstaller();
}

void PackageFetch::addCaller(ZPackageSource::ProgressFn progress, ZPackageSource::DoneFn done)
{
    callers_.append({std::move(progress), std::move(done)});
}

void PackageFetch::start()
{
    clock_.start();
    QString sha256;
    if (!store_.readRecord(package_, &summary_.fromVersion, &sha256))
        summary_.fromVersion.clear();
    QPointer<PackageFetch> self(this);
    if (!reinstall_ && settings_.updatePolicy == UpdatePolicy::KeepInstalled && store_.isInstalled(package_)) {
        // Served as it is, without asking the repository; answered from the
        // event loop like every other outcome.
        QTimer::singleShot(0, this, [self] {
            if (self && self->stage_ != Stage::Finished)
                self->succeed();
        });
        return;
    }
    enter(Stage::Index);
    index_->get([self](const RepositoryResult& r, const IndexService::IndexPtr& index) {
        if (self && self->stage_ != Stage::Finished)
            self->onIndex(r, index.get());
    });
}

void PackageFetch::onIndex(const RepositoryResult& result, const RepositoryIndex* index)
{
    if (!result.ok()) {
        serveInstalledOr(result);
        return;
    }
    QByteArray machine;
    if (index->findStaged(package_) != nullptr && settings_.rolloutChannel == RolloutChannel::Staged) {
        const RepositoryResult r = StagedRollout::machineValue(store_.root(), &machine);
        if (!r.ok())
            qCWarning(lcRepository).noquote() << r.message << "- taking the main version of" << package_;
    }
    const IndexEntry* entry = StagedRollout::entryFor(*index, package_, settings_.rolloutChannel, machine);
    if (entry == nullptr) {
        serveInstalledOr(failure(RepositoryError::UnknownPackage, QStringLiteral("The repository does not offer package %1.").arg(package_)));
        return;
    }
    entry_ = *entry;
    summary_.toVersion = entry_.version;
    walk_ = MirrorWalk(index_->mirrors());
    if (!reinstall_ && store_.isCurrent(package_, entry_)) {
        succeed();
        return;
    }
    enter(Stage::Lock);
    lock_ = new PackageLock(store_.lockPath(package_), settings_.lockTimeoutMs, this);
    lock_->acquire([this](PackageLock::Outcome o) { onLocked(static_cast<int>(o)); });
}

void PackageFetch::onLocked(int outcome)
{
    switch (static_cast<PackageLock::Outcome>(outcome)) {
    case PackageLock::Outcome::Locked:
        break;
    case PackageLock::Outcome::TimedOut:
        serveInstalledOr(failure(RepositoryError::LockTimeout,
                                 QStringLiteral("Another process has been installing %1 for longer than %2 s.")
                                     .arg(package_)
                                     .arg(settings_.lockTimeoutMs / 1000.0)));
        return;
    case PackageLock::Outcome::Failed: {
        const QString lockPath = store_.lockPath(package_);
        const QString why = PackageStore::whyNotWritable(QFileInfo(lockPath).absolutePath());
        fail(failure(RepositoryError::FileSystem, why.isEmpty() ? QStringLiteral("Cannot create the lock file %1.").arg(lockPath)
                                                                : QStringLiteral("Cannot create the lock file %1: %2.").arg(lockPath, why)));
        return;
    }
    }
    // A bookkeeping folder replaced by a link since the store was prepared
    // would take the download, the staging and the trash elsewhere.
    const RepositoryResult own = store_.checkOwnFolders();
    if (!own.ok()) {
        fail(own);
        return;
    }
    // What a crashed run left is ours to settle now: an install between
    // its swap and its record is completed or undone, staging removed.
    const RepositoryResult settled = store_.finishInterruptedInstall(package_);
    if (!settled.ok()) {
        fail(settled);
        return;
    }
    store_.removeStaging(package_);
    if (!reinstall_ && store_.isCurrent(package_, entry_)) {
        succeed(); // another process installed it while this one waited
        return;
    }
    // Asked now, not earlier: the wait for the lock may have been long.
    const RepositoryResult allowed = DownloadConditions::check(settings_, package_, entry_.size);
    if (!allowed.ok()) {
        serveInstalledOr(allowed);
        return;
    }
    partialPath_ = store_.partialPath(package_, entry_.sha256);
    enter(Stage::Room);
    if (!settings_.checkFreeSpace) {
        onRoomChecked(RepositoryResult::success());
        return;
    }
    // Before anything is written: a download that cannot fit fails now,
    // not when the disk is full. Asked off this thread: it reads every
    // installed package's manifest (for the files an update may take from
    // them) and the file system, either of which can take long.
    const PackageStore store = store_;
    const QString package = package_, partial = partialPath_;
    const IndexEntry entry = entry_;
    roomCheck_ = std::thread([this, store, package, partial, entry] {
        pthread_setname_np(pthread_self(), "ovra-room");
        installStep("room");
        const RepositoryResult room = DiskSpace::checkRoomFor(store, package, entry, partial);
        QMetaObject::invokeMethod(
            this,
            [this, room] {
                joinRoomCheck();
                if (stage_ == Stage::Room)
                    onRoomChecked(room);
            },
            Qt::QueuedConnection);
    });
}

void PackageFetch::onRoomChecked(const RepositoryResult& room)
{
    if (!room.ok()) {
        fail(room);
        return;
    }
    store_.removeOtherPartials(package_, partialPath_);
    enter(Stage::Transfer);
    startStream();
}

void PackageFetch::startStream()
{
    manifest_.reset();
    const RepositoryResult staged = store_.makeStaging(package_, &stagingDir_);
    if (!staged.ok()) {
        fail(staged);
        return;
    }
    StreamingExtractor::Limits limits;
    limits.maxUnpackedBytes = settings_.maxUnpackedBytes;
    limits.startWriteback = InstallSync::resolve(settings_.durability, store_.root()) != Durability::Off;
    limits.releaseUnpacked = settings_.releaseUnpacked;
    limits.queueBytes = queueBytesFor(entry_);
    // Asked on a writer thread: reads manifests and files only.
    const PackageStore store = store_;
    limits.localCopies = [store](const QVector<IndexFile>& files) { return store.filesRecordedAs(files); };
    limits.openPartial = [store, package = package_, sha256 = entry_.sha256](RepositoryResult* why) {
        return store.openPartial(package, sha256, why);
    };
    limits.stagingCheck = [store, staging = stagingDir_](const DirHandle& folder) { return store.checkStaging(staging, folder); };
    // The workers' events come here as queued calls; those of a stream
    // stopped meanwhile are dropped.
    const quint64 run = ++run_;
    auto here = [this, run](std::function<void()> fn) {
        QMetaObject::invokeMethod(
            this,
            [this, run, fn = std::move(fn)] {
                if (run == run_ && stream_ && stage_ != Stage::Finished)
                    fn();
            },
            Qt::QueuedConnection);
    };
    StreamingExtractor::Events events;
    events.scanned = [this, here](const QVector<int>& verified, qint64 continueFrom) {
        here([this, verified, continueFrom] { onScanned(verified, continueFrom); });
    };
    events.verified = [this, here](int chunk) { here([this, chunk] { onChunkVerified(chunk); }); };
    events.failed = [this, here](int chunk) { here([this, chunk] { onChunkFailed(chunk); }); };
    events.wanted = [this, here](const QVector<int>& chunks, qint64 bytes) { here([this, chunks, bytes] { onChunksWanted(chunks, bytes); }); };
    events.roomAvailable = [this, here] {
        here([this] {
            if (ranges_ != nullptr)
                ranges_->resume();
        });
    };
    events.unpacking = [this, here] {
        here([this] {
            if (!unpackStarted_) {
                unpackStarted_ = true;
                installStep("unpacking");
            }
        });
    };
    events.finished = [this, here](const RepositoryResult& r) { here([this, r] { onStreamFinished(r); }); };
    failures_.fill(0, static_cast<int>(qMax<qint64>(0, RepositoryIndex::chunkCount(entry_.size, entry_.hasChunks() ? entry_.chunkSize : entry_.size))));
    layout_ = std::make_unique<ChunkVerifier>(entry_);
    stream_ = std::make_unique<StreamingExtractor>(entry_, partialPath_, stagingDir_, limits, std::move(events));
    stream_->start();
}

void PackageFetch::onScanned(const QVector<int>& verified, qint64 continueFrom)
{
    const ChunkVerifier& layout = *layout_;
    QVector<bool> have(layout.count(), false);
    for (int c : verified) {
        have[c] = true;
        ++attempt_.verifiedChunks;
        attempt_.verifiedBytes += layout.lengthOf(c);
    }
    attempt_.deliveredBytes = continueFrom;
    const qint64 reused = stream_->reusedBytes();
    if (reused > 0)
        qCDebug(lcRepository).noquote() << package_ << "takes" << reused << "bytes of its files from files already installed; their chunks are not fetched";
    summary_.bytesReused = qMax(summary_.bytesReused, qMax(reused, qMax(attempt_.verifiedBytes, continueFrom)));
    // The first progress call says what was there already (a resumed fetch).
    report();
    if (attempt_.verifiedChunks == layout.count()) {
        attempt_.transferDone = true;
        announceDownloaded();
        return;
    }
    startRanges(have, continueFrom);
}

void PackageFetch::startRanges(const QVector<bool>& have, qint64 continueFrom)
{
    const ChunkVerifier& layout = *layout_;
    const bool parallel = entry_.hasChunks() && layout.count() >= 2 && entry_.size >= settings_.parallelMinBytes;
    RangeFetcher::Handlers handlers;
    handlers.deliver = [this](qint64 offset, QByteArray bytes) {
        attempt_.deliveredBytes += bytes.size();
        summary_.bytesFetched += bytes.size();
        // Bytes count as they arrive, so that a slow link moves the bar;
        // a chunk is checked only once it is whole.
        report();
        // After the stream ended every chunk is held: nothing more is wanted.
        return stream_ ? stream_->push(offset, std::move(bytes)) : true;
    };
    handlers.failed = [this](const RepositoryResult& r) { onTransferFailed(r); };
    handlers.idle = [this] {
        attempt_.transferDone = true;
        if (attempt_.badChunk >= 0)
            failOnBadChunk();
        else if (attempt_.installPending)
            completeInstall();
        else if (stream_)
            stream_->inputEnded(); // a chunk that did not come ends the stream, not a wait for ever
    };
    UrlFetch::Request request = UrlFetch::requestFor(walk_.file(entry_.file), settings_);
    // The next place resumes what is held.
    request.transferRetries = walk_.retriesHere(request.transferRetries);
    ranges_ = new RangeFetcher(nam_, request, layout,
                               parallel ? settings_.parallelConnections : 1, std::move(handlers), this);
    ranges_->start(have, continueFrom);
}

void PackageFetch::onChunksWanted(const QVector<int>& chunks, qint64 bytes)
{
    summary_.bytesReused = qMax<qint64>(0, summary_.bytesReused - bytes);
    if (chunks.isEmpty())
        return; // fetched already
    for (int c : chunks) {
        --attempt_.verifiedChunks;
        attempt_.verifiedBytes -= layout_->lengthOf(c);
    }
    attempt_.transferDone = false; // a new range is under way
    if (ranges_ == nullptr) {
        // Everything else was held already: no transfer was started.
        QVector<bool> have(layout_->count(), true);
        for (int c : chunks)
            have[c] = false;
        startRanges(have, 0);
        return;
    }
    for (int i = 0; i < chunks.size();) {
        int j = i;
        while (j + 1 < chunks.size() && chunks[j + 1] == chunks[j] + 1)
            ++j;
        ranges_->refetch(chunks[i], chunks[j]);
        i = j + 1;
    }
}

void PackageFetch::report()
{
    // Chunks held in a local copy that turned out changed are fetched after
    // all: the count stays where it was until the bytes pass it again.
    attempt_.shownHeld = qMax(attempt_.shownHeld, qMin(entry_.size, qMax(attempt_.verifiedBytes, attempt_.deliveredBytes)));
    const qint64 held = attempt_.shownHeld;
    VerifiedBytes::set(package_, qMin(entry_.size, attempt_.verifiedBytes));
    const QVector<Caller> callers = callers_;
    for (const Caller& c : callers) {
        if (c.progress)
            c.progress(held, entry_.size);
    }
}

void PackageFetch::announceDownloaded()
{
    if (attempt_.downloaded)
        return;
    attempt_.downloaded = true;
    installStep("downloaded");
}

void PackageFetch::onChunkVerified(int chunk)
{
    ++attempt_.verifiedChunks;
    attempt_.verifiedBytes += layout_->lengthOf(chunk);
    if (ranges_ != nullptr)
        ranges_->setHave(chunk);
    report();
    if (attempt_.verifiedChunks == layout_->count())
        announceDownloaded();
}

void PackageFetch::onChunkFailed(int chunk)
{
    if (!entry_.hasChunks()) {
        // Format 1: the archive is checked as a whole.
        stopStream();
        dropStaging();
        dropPartial();
        const RepositoryResult why = failure(RepositoryError::ChecksumMismatch,
                                             QStringLiteral("%1 does not have the SHA-256 the index names; it was deleted.").arg(entry_.file));
        if (!failOver(why))
            fail(atPlace(why));
        return;
    }
    // Asked again once. A chunk that fails again ends the fetch, but only
    // once the rest has arrived: the partial file then holds every other
    // chunk, and the next fetch (the server repaired) asks for this one only.
    if (++failures_[chunk] > 1 || ranges_ == nullptr) {
        if (attempt_.badChunk < 0)
            attempt_.badChunk = chunk;
        if (attempt_.transferDone || ranges_ == nullptr)
            failOnBadChunk();
        return;
    }
    attempt_.transferDone = false; // a new range is under way
    ranges_->refetch(chunk);
}

void PackageFetch::failOnBadChunk()
{
    const ChunkVerifier& layout = *layout_;
    const int chunk = attempt_.badChunk;
    // What arrived is written first; the partial file stays for the next fetch.
    stopStream(true);
    dropStaging();
    const RepositoryResult why =
        failure(RepositoryError::ChecksumMismatch,
                QStringLiteral("Chunk %1 of %2 (bytes %3 to %4) does not match its hash in the index, also when asked again.")
                    .arg(chunk)
                    .arg(entry_.file)
                    .arg(layout.offsetOf(chunk))
                    .arg(layout.offsetOf(chunk) + layout.lengthOf(chunk) - 1))
            .withDetail(FaultDetail::Chunk, chunk);
    // What the partial file holds was checked chunk by chunk: the next place
    // has the same bytes and is asked for the rest only.
    if (!failOver(why))
        fail(atPlace(why));
}

void PackageFetch::onTransferFailed(const RepositoryResult& result)
{
    const bool restarted = ranges_ != nullptr && ranges_->restarted();
    // What arrived is written first, for the next fetch to resume.
    stopStream(true);
    dropStaging();
    if (restarted && result.error == RepositoryError::HttpStatus) {
        dropPartial(); // the server cannot resume; what is held is of no use
        if (!failOver(result))
            fail(atPlace(result));
        return;
    }
    switch (result.error) {
    case RepositoryError::SizeMismatch:
        dropPartial();
        if (!failOver(result))
            fail(atPlace(result));
        return;
    case RepositoryError::WriteFailed:
        dropPartial();
        fail(result);
        return;
    case RepositoryError::Unreachable: {
        // What came is kept: another place, or the next fetch, resumes it.
        RepositoryResult why = result; // its detail stays
        why.message = QStringLiteral("The transfer of %1 ended after %2 of %3 bytes were verified: %4")
                          .arg(entry_.file)
                          .arg(attempt_.verifiedBytes)
                          .arg(entry_.size)
                          .arg(result.message);
        if (!failOver(why))
            serveInstalledOr(atPlace(why));
        return;
    }
    case RepositoryError::HttpStatus: // a missing archive, or 5xx and 429 after the retries
        if (!failOver(result))
            fail(atPlace(result));
        return;
    default:
        fail(result);
        return;
    }
}

void PackageFetch::onStreamFinished(const RepositoryResult& result)
{
    if (!result.ok()) {
        stopStream();
        // A damaged, unsafe or oversized archive, or a write that failed:
        // nothing of it is kept.
        dropStaging();
        dropPartial();
        fail(result);
        return;
    }
    manifest_ = stream_->takeManifest();
    stream_.reset(); // the workers are done; the transfer may not be
    ++run_;
    announceDownloaded();
    installStep("verified");
    installStep("staged");
    // Installed once the transfer has ended too: a server that sends more
    // than the archive is refused, whatever came before.
    attempt_.installPending = true;
    if (attempt_.transferDone)
        completeInstall();
}

void PackageFetch::completeInstall()
{
    attempt_.installPending = false;
    enter(Stage::Install);
    stopStream();
    // The install step runs on a thread of its own: renames and the record's
    // fsync can take the file system long, and the application thread must
    // not wait for it. What it replaces and the partial file (hundreds of
    // MB) only go into the trash, and are deleted after the answer. Joined
    // when its answer arrives, or by cancel().
    const PackageStore store = store_;
    const QString package = package_, staging = stagingDir_, partial = partialPath_;
    const IndexEntry entry = entry_;
    installer_ = std::thread([this, store, package, staging, partial, entry, recorded = std::move(manifest_)]() mutable {
        pthread_setname_np(pthread_self(), "ovra-install");
        // The staged files are recorded first (FileManifest), before the
        // record: a manifest counts only while the record names its version.
        RepositoryResult installed = recordFiles(store, package, staging, entry, std::move(recorded), &stopInstall_);
        QStringList trashed;
        QString replaced;
        if (installed.ok())
            installed = store.install(package, staging, entry, &replaced);
        if (installed.ok()) {
            installStep("installed");
            if (!replaced.isEmpty())
                trashed << replaced;
            // Kept after a failure: the verified download serves the next attempt.
            const QString download = store.moveToTrash(package, partial);
            if (!download.isEmpty())
                trashed << download;
            else
                (void)store.removeOwnPath(partial);
        }
        // Gone after an install (moved into place, or the old version it
        // held moved into the trash); after a failure it holds the new files.
        if (!store.removeOwnPath(staging))
            qCWarning(lcRepository) << "cannot remove the staging folder" << staging;
        QMetaObject::invokeMethod(
            this,
            [this, installed, trashed] {
                if (installer_.joinable())
                    installer_.join();
                stagingDir_.clear();
                // Deleted after the answer; the lock may go first, the names
                // in the trash are this install's own.
                DeferredRemoval::remove(store_, trashed);
                if (installed.ok())
                    succeed(OutcomeCategory::Installed);
                else
                    fail(installed);
            },
            Qt::QueuedConnection);
    });
}

RepositoryResult PackageFetch::recordFiles(const PackageStore& store, const QString& package, const QString& staging,
                                           const IndexEntry& entry, std::unique_ptr<FileManifest> recorded,
                                           const std::atomic<bool>* stop)
{
    if (recorded) {
        recorded->version = entry.version;
        recorded->archiveSha256 = entry.sha256;
        return store.writeManifest(package, *recorded);
    }
    FileManifest::Builder builder(staging);
    for (;;) {
        if (stop->load())
            return RepositoryResult::failure(RepositoryError::Cancelled, QStringLiteral("The install of %1 was cancelled.").arg(package));
        const FileManifest::Builder::Step step = builder.step(8 << 20);
        if (step == FileManifest::Builder::Step::Failed)
            return builder.result();
        if (step == FileManifest::Builder::Step::Done)
            break;
    }
    FileManifest manifest = builder.take();
    manifest.version = entry.version;
    manifest.archiveSha256 = entry.sha256;
    return store.writeManifest(package, manifest);
}

void PackageFetch::joinInstaller()
{
    if (installer_.joinable())
        installer_.join();
}

void PackageFetch::joinRoomCheck()
{
    if (roomCheck_.joinable())
        roomCheck_.join();
}

void PackageFetch::stopStream(bool keepArrived)
{
    ++run_;
    if (ranges_ != nullptr) {
        ranges_->abort();
        ranges_->deleteLater();
        ranges_ = nullptr;
    }
    // Joins the workers; after this no event of theirs is delivered.
    if (stream_)
        stream_->cancel(keepArrived);
    stream_.reset();
}

bool PackageFetch::failOver(const RepositoryResult& why)
{
    if (!walk_.hasNext() || stage_ == Stage::Finished)
        return false;
    walk_.fail(why);
    walk_.advance();
    // A new stream from what the partial file holds, at the next place.
    attempt_ = Attempt{};
    startStream();
    return true;
}

RepositoryResult PackageFetch::atPlace(const RepositoryResult& why) const
{
    return walk_.outcome(why);
}

void PackageFetch::dropPartial()
{
    if (!partialPath_.isEmpty())
        (void)store_.removeOwnPath(partialPath_);
}

void PackageFetch::dropStaging()
{
    if (!stagingDir_.isEmpty() && !store_.removeOwnPath(stagingDir_))
        qCWarning(lcRepository) << "cannot remove the staging folder" << stagingDir_;
    stagingDir_.clear();
}

void PackageFetch::serveInstalledOr(const RepositoryResult& why)
{
    if (!store_.isInstalled(package_)) {
        fail(why);
        return;
    }
    // The copy is served, and the callers learn why the repository was not
    // used: a frozen or unreachable repository must not pass for "current".
    summary_.outcome = Outcome::servedInstalled(why);
    finish(true, why.message);
}

void PackageFetch::enter(Stage next)
{
    Q_ASSERT(next > stage_);
    stage_ = next;
}

void PackageFetch::fail(const RepositoryResult& why)
{
    summary_.outcome = Outcome::of(why);
    finish(false, why.message);
}

void PackageFetch::succeed(OutcomeCategory category)
{
    summary_.outcome = Outcome{category, 0, QString()};
    finish(true, QString());
}

void PackageFetch::cancel(const QString& why)
{
    if (stage_ == Stage::Finished)
        return;
    stopStream();
    joinRoomCheck(); // its answer is dropped: the fetch is finished
    // An install under way is let finish once it moves folders (it cannot
    // be stopped half way); while it still records the files it stops. It
    // removes its own staging.
    stopInstall_ = true;
    if (installer_.joinable()) {
        joinInstaller();
        stagingDir_.clear();
    }
    dropStaging();
    summary_.outcome = Outcome{OutcomeCategory::Cancelled, 0, why};
    finish(false, why);
}

void PackageFetch::finish(bool ok, const QString& error)
{
    if (stage_ == Stage::Finished)
        return;
    enter(Stage::Finished);
    summary_.durationMs = clock_.isValid() ? clock_.elapsed() : 0;
    if (!entry_.file.isEmpty() && !walk_.base().isEmpty())
        summary_.place = walk_.file(entry_.file).toString(QUrl::RemoveUserInfo);
    stopStream();
    // A partial file that never got a byte (the archive was refused at once).
    if (!partialPath_.isEmpty()) {
        const QFileInfo partial(partialPath_);
        if (partial.exists() && partial.size() == 0)
            (void)store_.removeOwnPath(partialPath_);
    }
    if (lock_ != nullptr)
        lock_->release();
    VerifiedBytes::forget(package_);
    const QVector<Caller> callers = std::move(callers_);
    callers_.clear();
    auto finished = std::move(onFinished);
    onFinished = nullptr;
    // The owner forgets this fetch first, so that a caller asking again from
    // inside its `done` starts a new one.
    if (finished)
        finished(this);
    for (const Caller& c : callers) {
        if (c.done)
            c.done(ok, error);
    }
}

} // namespace ovrarepo
