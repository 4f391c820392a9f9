#include "StreamingExtractor.h"

#include "DescriptorWrite.h"
#include "InstallStepHook.h"
#include "ManifestRecorder.h"
#include "OwnedFd.h"
#include "RepositoryLog.h"
#include "ReusedFileFrames.h"
#include "sync/OvraMutexLocker.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrarepo {
namespace {

constexpr qint64 kReadBlock = 1 << 20; // what the scan and the unpacker read back at a time

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

} // namespace

StreamingExtractor::StreamingExtractor(const IndexEntry& entry, const QString& partialPath, const QString& stagingDir,
                                       const Limits& limits, Events events)
    : entry_(entry), partialPath_(partialPath), stagingDir_(stagingDir), limits_(limits), events_(std::move(events)),
      layout_(entry), zip_(entry.file.endsWith(QLatin1String(".zip"))), releaseBlocks_(limits.releaseUnpacked && !zip_ && entry.hasChunks())
{
    verified_.fill(false, layout_.count());
    failedPending_.fill(false, layout_.count());
    // Chunks are what the writers share: more of them than chunks is idle.
    const int writers = qBound(1, limits_.writers, qMax(1, layout_.count()));
    writers_.resize(static_cast<size_t>(writers));
    for (Writer& w : writers_)
        w.chunks = std::make_unique<ChunkVerifier>(entry);
}

StreamingExtractor::~StreamingExtractor()
{
    cancel();
    if (fd_ >= 0)
        ::close(fd_);
}

void StreamingExtractor::start()
{
    {
        OvraMutexLocker lock(mutex_);
        running_ = 1 + static_cast<int>(writers_.size());
    }
    // Named for profilers and debuggers.
    for (size_t i = 0; i < writers_.size(); ++i) {
        writers_[i].thread = std::thread([this, i] {
            pthread_setname_np(pthread_self(), "ovra-verify");
            writeMain(static_cast<int>(i));
        });
    }
    unpacker_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "ovra-unpack");
        unpackMain();
    });
}

void StreamingExtractor::cancel(bool writeQueued)
{
    {
        OvraMutexLocker lock(mutex_);
        stop_ = true;
        drain_ = writeQueued;
        reported_ = true; // no event after cancel()
    }
    changed_.notifyAll();
    for (Writer& w : writers_) {
        if (w.thread.joinable())
            w.thread.join();
    }
    if (unpacker_.joinable())
        unpacker_.join();
}

std::unique_ptr<FileManifest> StreamingExtractor::takeManifest()
{
    OvraMutexLocker lock(mutex_);
    return std::move(manifest_);
}

bool StreamingExtractor::push(qint64 offset, QByteArray bytes)
{
    const int total = bytes.size();
    OvraMutexLocker lock(mutex_);
    inputEnded_ = false;
    queued_ += total;
    // Cut at chunk ends, each part to the writer of its chunk; what lies
    // outside the archive goes to the first writer, which refuses it.
    for (int begin = 0; begin < total;) {
        const qint64 at = offset + begin;
        int length = total - begin;
        int writer = 0;
        if (at >= 0 && at < layout_.size()) {
            const int chunk = layout_.chunkAt(at);
            length = static_cast<int>(qMin<qint64>(length, layout_.offsetOf(chunk) + layout_.lengthOf(chunk) - at));
            writer = chunk % static_cast<int>(writers_.size());
            if (at == layout_.offsetOf(chunk))
                failedPending_[chunk] = false; // asked again: it comes from the start
        }
        writers_[static_cast<size_t>(writer)].queue.push_back({at, bytes, begin, length});
        begin += length;
    }
    changed_.notifyAll();
    if (queued_ < limits_.queueBytes)
        return true;
    wantRoom_ = true;
    return false;
}

bool StreamingExtractor::hasRoom()
{
    OvraMutexLocker lock(mutex_);
    return !wantRoom_ || stop_;
}

void StreamingExtractor::inputEnded()
{
    {
        OvraMutexLocker lock(mutex_);
        inputEnded_ = true;
    }
    stopIfStuck();
}

void StreamingExtractor::stopWith(const RepositoryResult& why)
{
    {
        OvraMutexLocker lock(mutex_);
        if (result_.ok())
            result_ = why;
        stop_ = true;
    }
    changed_.notifyAll();
}

QString StreamingExtractor::stuck() const
{
    if (!inputEnded_ || !scanned_ || stop_ || inHand_ > 0 || firstMissing_ >= verified_.size())
        return QString();
    for (const Writer& w : writers_) {
        if (!w.queue.empty())
            return QString();
    }
    for (int c = firstMissing_; c < verified_.size(); ++c) {
        if (verified_[c] || failedPending_[c])
            continue;
        const qint64 first = layout_.offsetOf(c);
        return QStringLiteral("The download of %1 ended without chunk %2 (bytes %3 to %4): %5, and no writer holds it.")
            .arg(entry_.file)
            .arg(c)
            .arg(first)
            .arg(first + layout_.lengthOf(c) - 1)
            .arg(c == firstMissing_ ? QStringLiteral("the unpacker waited for it") : QStringLiteral("the stream needs it"));
    }
    return QString();
}

void StreamingExtractor::stopIfStuck()
{
    QString why;
    {
        OvraMutexLocker lock(mutex_);
        why = stuck();
    }
    // Nothing that could unstick it can come in between: the producer has
    // nothing more to push, and no writer holds a byte.
    if (!why.isEmpty())
        stopWith(RepositoryResult::failure(RepositoryError::SizeMismatch, why));
}

void StreamingExtractor::workerDone(const RepositoryResult& result)
{
    if (!result.ok())
        stopWith(result);
    RepositoryResult final;
    {
        OvraMutexLocker lock(mutex_);
        if (--running_ > 0 || reported_)
            return;
        reported_ = true;
        final = result_;
    }
    if (events_.finished)
        events_.finished(final);
}

RepositoryResult StreamingExtractor::writeAt(qint64 offset, const char* data, qint64 size)
{
    if (const int err = DescriptorWrite::writeAllAt(fd_, offset, data, size))
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Writing the download of %1 failed: %2.")
                                                                           .arg(entry_.file, errnoText(err)))
            .withErrno(err);
    return RepositoryResult::success();
}

void StreamingExtractor::markVerified(int chunk)
{
    {
        OvraMutexLocker lock(mutex_);
        verified_[chunk] = true;
        while (firstMissing_ < verified_.size() && verified_[firstMissing_])
            ++firstMissing_;
        prefix_ = firstMissing_ >= verified_.size() ? layout_.size() : layout_.offsetOf(firstMissing_);
    }
    changed_.notifyAll();
}

bool StreamingExtractor::isVerified(int chunk)
{
    OvraMutexLocker lock(mutex_);
    return verified_[chunk];
}

qint64 StreamingExtractor::reusedBytes()
{
    OvraMutexLocker lock(mutex_);
    return reusedBytes_;
}

void StreamingExtractor::planReuse()
{
    if (!limits_.localCopies || entry_.files.isEmpty() || !entry_.hasChunks())
        return;
    std::vector<std::unique_ptr<ReusedFileFrames>> found;
    qint64 bytes = 0;
    const QVector<QVector<QPair<QString, QString>>> candidates = limits_.localCopies(entry_.files);
    for (int i = 0; i < entry_.files.size() && i < candidates.size(); ++i) {
        const IndexFile& f = entry_.files[i];
        for (int k = 0; k < candidates[i].size(); ++k) {
            const QPair<QString, QString>& copy = candidates[i][k];
            const int fd = ReusedFileFrames::openCandidate(f, copy.first, copy.second);
            if (fd >= 0) {
                found.push_back(std::make_unique<ReusedFileFrames>(f, copy.first + QLatin1Char('/') + copy.second, fd,
                                                                   candidates[i].mid(k + 1)));
                bytes += f.size;
                break;
            }
        }
        OvraMutexLocker lock(mutex_);
        if (stop_)
            return;
    }
    if (found.empty())
        return;
    for (const auto& r : found) {
        int first = 0, last = -1;
        heldChunks(r->file(), &first, &last);
        for (int c = first; c <= last; ++c)
            markVerified(c);
    }
    {
        OvraMutexLocker lock(mutex_);
        reused_ = std::move(found);
        reusing_ = true;
        placing_ = true;
        reusedBytes_ = bytes;
    }
    installStep("reuse-chosen");
}

void StreamingExtractor::heldChunks(const IndexFile& file, int* first, int* last) const
{
    // Only chunks wholly inside a file's frames: the chunk its frames end in
    // also holds what follows, and is fetched.
    *first = layout_.chunkAt(file.offset);
    *last = *first - 1;
    while (*last + 1 < layout_.count() && layout_.offsetOf(*last + 1) + layout_.lengthOf(*last + 1) <= file.offset + file.length)
        ++*last;
}

bool StreamingExtractor::fetchAgain(const IndexFile& file)
{
    int first = 0, last = -1;
    heldChunks(file, &first, &last);
    // An earlier run may have left some of them in the partial file (the
    // scan skipped them as held here).
    QVector<int> wanted;
    QByteArray buf;
    for (int c = first; c <= last; ++c) {
        const qint64 length = layout_.lengthOf(c);
        buf.resize(static_cast<int>(length));
        if (::pread(fd_, buf.data(), static_cast<size_t>(length), layout_.offsetOf(c)) != length || !layout_.check(c, buf.constData(), length))
            wanted.append(c);
    }
    {
        OvraMutexLocker lock(mutex_);
        // Asked of the producer like a chunk that failed its check: the
        // stream waits for it instead of ending without it.
        for (int c : wanted) {
            verified_[c] = false;
            failedPending_[c] = true;
        }
        if (!wanted.isEmpty()) {
            firstMissing_ = qMin(firstMissing_, wanted.first());
            prefix_ = layout_.offsetOf(firstMissing_);
        }
        reusedBytes_ = qMax<qint64>(0, reusedBytes_ - file.size);
    }
    changed_.notifyAll();
    if (events_.wanted)
        events_.wanted(wanted, file.size);
    // Every chunk that holds some of the frames, the end one included.
    const int end = layout_.chunkAt(file.offset + file.length - 1);
    OvraMutexLocker lock(mutex_);
    for (;;) {
        bool all = true;
        for (int c = layout_.chunkAt(file.offset); c <= end && all; ++c)
            all = verified_[c];
        if (all || stop_)
            break;
        changed_.wait(mutex_);
    }
    return !stop_;
}

RepositoryResult StreamingExtractor::placeReused(const std::vector<std::unique_ptr<ReusedFileFrames>>& reused, bool* stopped)
{
    // The staging folder, still the one its owner made.
    int err = 0;
    const DirHandle staging = DirHandle::open(QFile::encodeName(stagingDir_), DirHandle::Access::Path, &err, false);
    if (limits_.stagingCheck) {
        const RepositoryResult checked = limits_.stagingCheck(staging);
        if (!checked.ok())
            return checked;
    }
    for (const auto& r : reused) {
        const IndexFile& f = r->file();
        // Staging is ours, but the archive's other entries made it: no link
        // is followed on the way.
        OwnedFd into(ReusedFileFrames::openBelow(staging, f.path, O_RDWR));
        struct stat st {};
        if (into.get() < 0 || ::fstat(into.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != f.size)
            return RepositoryResult::failure(RepositoryError::BadArchive,
                                             QStringLiteral("The index lists %1 in %2 as a file of %3 bytes, which the archive does not hold.")
                                                 .arg(f.path, entry_.file)
                                                 .arg(f.size));
        QString why;
        ReusedFileFrames::Placed placed = r->place(into.get(), &why);
        // Another installed copy may still be the same.
        while (placed == ReusedFileFrames::Placed::Changed && r->takeNext())
            placed = r->place(into.get(), &why);
        if (placed == ReusedFileFrames::Placed::Failed)
            return RepositoryResult::failure(RepositoryError::WriteFailed, why);
        if (placed != ReusedFileFrames::Placed::Changed)
            qCDebug(lcRepository).noquote() << f.path << "of" << entry_.file << "taken from" << r->path()
                                            << (placed == ReusedFileFrames::Placed::Cloned ? "sharing its blocks" : "as a copy");
        if (placed == ReusedFileFrames::Placed::Changed) {
            qCInfo(lcRepository).noquote() << r->path() << "changed since it was chosen to stand in for" << f.path << "of" << entry_.file
                                           << "- its chunks are fetched instead";
            if (!fetchAgain(f)) {
                *stopped = true;
                return RepositoryResult::success();
            }
            const RepositoryResult unpacked = ReusedFileFrames::unpackFrames(f, fd_, into.get(), entry_.file);
            if (!unpacked.ok())
                return unpacked;
        }
        // The times the entry was written with.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(into.get(), times) != 0)
            return RepositoryResult::failure(RepositoryError::WriteFailed,
                                             QStringLiteral("Unpacking failed while writing %1: %2.").arg(f.path, errnoText(errno)));
    }
    return RepositoryResult::success();
}

RepositoryResult StreamingExtractor::cannotWritePartial(int err) const
{
    return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Cannot write %1: %2.").arg(partialPath_, errnoText(err)))
        .withErrno(err);
}

RepositoryResult StreamingExtractor::scan(ChunkVerifier* chunks)
{
    planReuse();
    // What an earlier, interrupted run left: each whole chunk is checked again
    // (a chunk may be missing, half written or damaged anywhere in the file).
    // Never through a link: one planted there would receive the archive.
    if (limits_.openPartial) {
        RepositoryResult why;
        fd_ = limits_.openPartial(&why);
        if (fd_ < 0)
            return why;
    } else {
        fd_ = ::open(QFile::encodeName(partialPath_).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd_ < 0 && errno == ELOOP)
        return RepositoryResult::failure(RepositoryError::FileSystem,
                                         QStringLiteral("%1 is a symbolic link, which the client does not follow.").arg(partialPath_));
    if (fd_ < 0)
        return cannotWritePartial(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int err = errno;
        return RepositoryResult::failure(RepositoryError::FileSystem, QStringLiteral("Cannot read %1: %2.").arg(partialPath_, errnoText(err)))
            .withErrno(err);
    }
    qint64 have = st.st_size;
    if (have > layout_.size()) {
        // Not the file the index names: start over.
        if (::ftruncate(fd_, 0) != 0)
            return cannotWritePartial(errno);
        have = 0;
    }
    QVector<int> good;
    {
        OvraMutexLocker lock(mutex_);
        for (int c = 0; c < verified_.size(); ++c) {
            if (verified_[c])
                good.append(c); // held in files already here
        }
    }
    qint64 continueFrom = 0;
    const bool oneStream = !entry_.hasChunks();
    QByteArray buf;
    ChunkVerifier::Outcome outcome;
    for (int c = 0; c < layout_.count() && !oneStream; ++c) {
        const qint64 at = layout_.offsetOf(c), length = layout_.lengthOf(c);
        if (isVerified(c))
            continue;
        if (at + length > have)
            break;
        // A hole (never written, or punched out once unpacked) holds nothing.
        const qint64 data = DescriptorWrite::nextData(fd_, at, have);
        if (data >= have)
            break;
        if (data >= at + length)
            continue;
        buf.resize(static_cast<int>(length));
        if (::pread(fd_, buf.data(), static_cast<size_t>(length), at) != length)
            break;
        if (layout_.check(c, buf.constData(), length)) {
            good.append(c);
            markVerified(c);
        }
        OvraMutexLocker lock(mutex_);
        if (stop_)
            return RepositoryResult::success();
    }
    if (oneStream && have > 0) {
        // One stream checked as a whole: hash what is there and continue it
        // (the archive is one chunk, this writer's).
        buf.resize(static_cast<int>(kReadBlock));
        for (qint64 at = 0; at < have;) {
            const qint64 n = ::pread(fd_, buf.data(), static_cast<size_t>(qMin(kReadBlock, have - at)), at);
            if (n <= 0)
                break;
            const RepositoryResult r = chunks->add(at, buf.constData(), n, &outcome);
            if (!r.ok())
                return r;
            at += n;
            continueFrom = at;
        }
        for (int c : outcome.verified) {
            good.append(c);
            markVerified(c);
        }
        if (!outcome.failed.isEmpty()) {
            continueFrom = 0; // complete and wrong: fetched again from the start
            if (::ftruncate(fd_, 0) != 0)
                return cannotWritePartial(errno);
        }
    }
    {
        OvraMutexLocker lock(mutex_);
        scanned_ = true;
    }
    changed_.notifyAll();
    if (events_.scanned)
        events_.scanned(good, continueFrom);
    return RepositoryResult::success();
}

RepositoryResult StreamingExtractor::writePiece(ChunkVerifier* chunks, const Piece& piece)
{
    // Bytes of a chunk that is verified already are dropped: what the
    // unpacker reads (or has punched out) is never written again.
    const qint64 offset = piece.offset;
    const qint64 size = piece.length;
    if (offset < 0 || size > layout_.size() - offset)
        return RepositoryResult::failure(RepositoryError::SizeMismatch, QStringLiteral("Bytes beyond the end of %1 arrived.").arg(entry_.file));
    if (size == 0 || isVerified(layout_.chunkAt(offset)))
        return RepositoryResult::success();
    const char* data = piece.bytes.constData() + piece.begin;
    RepositoryResult r = writeAt(offset, data, size);
    ChunkVerifier::Outcome outcome;
    if (r.ok())
        r = chunks->add(offset, data, size, &outcome);
    for (int c : outcome.verified) {
        markVerified(c);
        if (events_.verified)
            events_.verified(c);
    }
    if (!outcome.failed.isEmpty()) {
        OvraMutexLocker lock(mutex_);
        for (int c : outcome.failed)
            failedPending_[c] = true;
    }
    for (int c : outcome.failed) {
        if (events_.failed)
            events_.failed(c);
    }
    return r;
}

void StreamingExtractor::writeMain(int writer)
{
    Writer& me = writers_[static_cast<size_t>(writer)];
    RepositoryResult r;
    if (writer == 0) {
        r = scan(me.chunks.get());
    } else {
        OvraMutexLocker lock(mutex_);
        while (!stop_ && !scanned_)
            changed_.wait(mutex_);
    }
    while (r.ok()) {
        Piece piece;
        {
            OvraMutexLocker lock(mutex_);
            std::deque<Piece>& queue = me.queue;
            // While files already here are placed, their chunks may be asked for after all.
            const auto allHeld = [this]() OVRA_REQUIRES(mutex_) { return firstMissing_ >= verified_.size() && !placing_; };
            while (!stop_ && queue.empty() && !allHeld())
                changed_.wait(mutex_);
            if ((stop_ && (!drain_ || queue.empty())) || (queue.empty() && allHeld()))
                break;
            piece = std::move(queue.front());
            queue.pop_front();
            ++inHand_;
        }
        r = writePiece(me.chunks.get(), piece);
        bool room = false;
        {
            OvraMutexLocker lock(mutex_);
            queued_ -= piece.length;
            --inHand_;
            if (wantRoom_ && queued_ <= limits_.queueBytes / 2) {
                wantRoom_ = false;
                room = true;
            }
        }
        if (room && events_.roomAvailable)
            events_.roomAvailable();
        if (r.ok())
            stopIfStuck();
    }
    workerDone(r);
}

bool StreamingExtractor::waitVerified(qint64 offset)
{
    OvraMutexLocker lock(mutex_);
    while (!stop_ && prefix_ <= offset)
        changed_.wait(mutex_);
    return !stop_;
}

qint64 StreamingExtractor::readVerified(qint64 offset, char* buf, qint64 max, QString* why)
{
    if (offset >= layout_.size())
        return 0;
    if (!waitVerified(offset)) {
        *why = QStringLiteral("stopped");
        return -1;
    }
    qint64 upTo = 0;
    {
        OvraMutexLocker lock(mutex_);
        upTo = prefix_;
    }
    const qint64 want = qMin(max, upTo - offset);
    for (;;) {
        const ssize_t n = ::pread(fd_, buf, static_cast<size_t>(want), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *why = QStringLiteral("Reading back %1 failed: %2.").arg(partialPath_, errnoText(n < 0 ? errno : EIO));
            return -1;
        }
        return n;
    }
}

void StreamingExtractor::releaseBefore(qint64 offset, qint64* released)
{
    constexpr qint64 kRun = 8 << 20;
    if (layout_.count() == 0 || offset - *released < kRun)
        return;
    const int chunk = layout_.chunkAt(offset); // the first one still needed
    const qint64 end = layout_.offsetOf(chunk);
    if (end - *released < kRun)
        return;
    if (const int err = DescriptorWrite::punchHole(fd_, *released, end - *released)) {
        // Nothing lost: the blocks stay, and are written out as before.
        if (err != EOPNOTSUPP)
            qCDebug(lcRepository, "Cannot punch out what was unpacked of %s: %s", qUtf8Printable(partialPath_),
                    std::strerror(err));
    }
    *released = end;
}

void StreamingExtractor::unpackMain()
{
    // Filled in turn: libarchive holds the one read last.
    std::vector<QByteArray> buffers(2);
    int next = 0;
    qint64 at = 0;
    bool stopped = false;
    std::unique_ptr<ArchiveExtractor> x;
    std::vector<std::unique_ptr<ReusedFileFrames>> reused;
    size_t nextReused = 0;
    // The reader's state, which the read callback keeps across calls.
    qint64 released = 0; // chunks before it are punched out of the partial file
    qint64 lastRead = 0; // where the block libarchive may still hold begins
    if (zip_) {
        // Zip keeps its directory at the end: unpacked once all of it is
        // verified, read by libarchive itself.
        stopped = layout_.size() > 0 && !waitVerified(layout_.size() - 1);
        x = std::make_unique<ArchiveExtractor>(partialPath_, stagingDir_);
        // Read from a descriptor of its own (libarchive seeks), opened
        // where the partial file was, and still the file verified.
        if (limits_.openPartial && !stopped) {
            RepositoryResult why;
            OwnedFd again(limits_.openPartial(&why));
            struct stat verified {}, reopened {};
            if (again.get() < 0 || ::fstat(fd_, &verified) != 0 || ::fstat(again.get(), &reopened) != 0
                || verified.st_dev != reopened.st_dev || verified.st_ino != reopened.st_ino) {
                x.reset();
                workerDone(why.ok() ? RepositoryResult::failure(RepositoryError::FileSystem,
                                                                QStringLiteral("%1 was replaced after it was verified.").arg(partialPath_))
                                    : why);
                return;
            } else {
                x->setArchiveDescriptor(std::move(again));
            }
        }
    } else {
        {
            OvraMutexLocker lock(mutex_);
            while (!stop_ && !scanned_)
                changed_.wait(mutex_);
            reused = std::move(reused_);
        }
        x = std::make_unique<ArchiveExtractor>(
            [&](const void** data, QString* why) -> qint64 {
                const int i = next;
                next = (next + 1) % static_cast<int>(buffers.size());
                QByteArray& buf = buffers[static_cast<size_t>(i)];
                if (buf.isEmpty())
                    buf.resize(static_cast<int>(kReadBlock));
                *data = buf.constData();
                for (;;) {
                    // A file already here, in place of its frames.
                    if (nextReused < reused.size() && at == reused[nextReused]->file().offset) {
                        ReusedFileFrames& r = *reused[nextReused];
                        const qint64 n = r.read(buf.data(), buf.size());
                        if (n != 0)
                            return n;
                        at = r.file().offset + r.file().length;
                        ++nextReused;
                        continue;
                    }
                    const qint64 upTo = nextReused < reused.size() ? reused[nextReused]->file().offset : layout_.size();
                    // libarchive is done with every block before the one it
                    // read last.
                    if (releaseBlocks_)
                        releaseBefore(lastRead, &released);
                    const qint64 n = readVerified(at, buf.data(), qMin<qint64>(buf.size(), upTo - at), why);
                    if (n > 0) {
                        lastRead = at;
                        at += n;
                    }
                    stopped = n < 0 && *why == QLatin1String("stopped");
                    return n;
                }
            },
            stagingDir_);
        QSet<QByteArray> placedLater;
        for (const auto& r : reused)
            placedLater.insert(r->file().path.toUtf8());
        x->setPlacedLater(placedLater);
    }
    x->setLimits(entry_.unpackedSize, limits_.maxUnpackedBytes);
    x->setStartWriteback(limits_.startWriteback);
    if (limits_.stagingCheck)
        x->setFolderCheck(limits_.stagingCheck);
    ManifestRecorder recorder;
    // Recorded with the digest each is checked against when placed (a file
    // that does not get it fails the stream).
    QHash<QString, QByteArray> digests;
    for (const auto& r : reused)
        digests.insert(r->file().path, QByteArray::fromHex(r->file().sha256.toLatin1()));
    recorder.setPlacedLater(digests);
    // Every byte of a chunked archive is checked against the signed chunk
    // hashes: a file the index names is the file whose hash it signed.
    if (entry_.hasChunks()) {
        QHash<QString, QPair<qint64, QByteArray>> hashes;
        for (const IndexFile& f : entry_.files)
            hashes.insert(f.path, {f.size, QByteArray::fromHex(f.sha256.toLatin1())});
        recorder.setSignedHashes(std::move(hashes));
    }
    x->setRecorder(&recorder);
    RepositoryResult r;
    bool announced = false;
    while (!stopped) {
        const ArchiveExtractor::Step s = x->step(8 << 20);
        if (s == ArchiveExtractor::Step::More) {
            if (!announced && events_.unpacking) {
                announced = true;
                events_.unpacking();
            }
            continue;
        }
        if (s == ArchiveExtractor::Step::Failed && !stopped)
            r = x->result();
        if (s == ArchiveExtractor::Step::Done) {
            auto manifest = std::make_unique<FileManifest>();
            const bool recorded = recorder.finish(manifest.get());
            r = placeReused(reused, &stopped);
            if (r.ok() && recorded && !stopped) {
                OvraMutexLocker lock(mutex_);
                manifest_ = std::move(manifest);
            }
        }
        break;
    }
    x.reset(); // before the buffers go
    {
        OvraMutexLocker lock(mutex_);
        placing_ = false;
    }
    changed_.notifyAll();
    workerDone(stopped ? RepositoryResult::success() : r);
}

} // namespace ovrarepo
