/*
 * Turns each hand-over into an op on a bounded queue and carries the ops out in order on one
 * writing thread. The first begin() sets up the disk writers and starts that thread, which takes
 * the whole queue as a batch and applies it without holding the lock. An entry travels as Begin,
 * any number of Data ops and End; a final Close op ends the thread. A failure is stored with the
 * stop flag, which turns later hand-overs away and releases whoever waits.
 */
#include "EntryWriter.h"

#include "DescriptorWrite.h"

#include "sync/OvraMutexLocker.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <pthread.h>

namespace ovrarepo {
namespace {

// Data buffers at least this large are used again; smaller ones are cheap to
// allocate and would hold on to more than they carry.
constexpr int kReusedBuffer = 64 << 10;
// At most this many buffers are kept for the producer; those beyond it are freed.
constexpr size_t kSpareBuffers = 8;

// libarchive's writer returns ARCHIVE_WARN for some failures of the file
// system (a short write of a file's data among them): those are failures.
bool writerFailed(archive* disk, int r) { return r < ARCHIVE_WARN || (r == ARCHIVE_WARN && DescriptorWrite::isDiskError(archive_errno(disk))); }

} // namespace

EntryWriter::EntryWriter(const QByteArray& folder, int extractFlags, ManifestRecorder* recorder, bool startWriteback,
                         DirHandle opened)
    : folder_(folder), opened_(std::move(opened)), flags_(extractFlags), recorder_(recorder), startWriteback_(startWriteback)
{
}

// Without a close() before, ops still queued are dropped, but a batch the writer has already taken
// is worked through before the join returns, unless it fails.
EntryWriter::~EntryWriter()
{
    {
        OvraMutexLocker lock(mutex_);
        stop_ = true;
    }
    changed_.notifyAll();
    if (thread_.joinable())
        thread_.join();
}

// The limits are tested before the op is added, so the queue may pass kQueueBytes by one op: with
// 3 MiB waiting, a block of 4 MiB still goes in and makes 7. An op of any size therefore fits an
// empty queue and cannot wait for ever.
bool EntryWriter::submit(Op op, qint64 bytes)
{
    bool wake = false;
    {
        OvraMutexLocker lock(mutex_);
        while (!stop_ && (queuedBytes_ >= kQueueBytes || queue_.size() >= size_t(kQueueEntries))) {
            producerWaits_ = true;
            changed_.wait(mutex_);
        }
        producerWaits_ = false;
        if (stop_)
            return false;
        queue_.push_back(std::move(op));
        queuedBytes_ += bytes;
        // Read under the lock, so that a writer about to sleep is either seen here or finds the
        // new op itself.
        wake = writerWaits_;
    }
    if (wake)
        changed_.notifyAll();
    return true;
}

bool EntryWriter::begin(Entry entry)
{
    if (closed_)
        return false;
    // Both writers are made before the thread starts, which lets it use them without a lock. An
    // archive without entries never gets here, and close() then has nothing to join.
    if (!thread_.joinable()) {
        disk_.reset(archive_write_disk_new());
        if (disk_ == nullptr) {
            OvraMutexLocker lock(mutex_);
            // No thread exists to report this, so the failure is stored here: failed() sees it,
            // and data and end ops are turned away by stop_.
            result_ = RepositoryResult::failure(RepositoryError::FileSystem, QStringLiteral("Out of memory unpacking the archive."));
            stop_ = true;
            return false;
        }
        archive_write_disk_set_options(disk_.get(), flags_);
        // Without a FolderWriter files_ stays null, and apply() sends every entry to libarchive.
        if (FolderWriter::available())
            files_ = opened_.isOpen() ? std::make_unique<FolderWriter>(std::move(opened_), startWriteback_)
                                      : std::make_unique<FolderWriter>(folder_, startWriteback_);
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "ovra-files");
            writeMain();
        });
    }
    Op op;
    op.type = OpType::Begin;
    op.entry = std::move(entry);
    // A Begin op counts as 512 bytes: 4096 of them make 2 MiB, so entries without data meet the
    // limit on ops before the one on bytes.
    return submit(std::move(op), 512);
}

bool EntryWriter::data(const void* bytes, size_t size, qint64 offset)
{
    if (size == 0)
        return !failed(); // libarchive hands over empty blocks, without a buffer
    // A block is copied in parts no longer than the queue holds.
    if (size > size_t(kQueueBytes)) {
        // A block of 10 MiB goes in as parts of 4, 4 and 2 MiB, at offset, offset + 4 MiB and
        // offset + 8 MiB.
        const auto* at = static_cast<const char*>(bytes);
        for (size_t done = 0; done < size; done += size_t(kQueueBytes)) {
            if (!data(at + done, qMin(size - done, size_t(kQueueBytes)), offset + qint64(done)))
                return false;
        }
        return true;
    }
    Op op;
    op.offset = offset;
    if (size >= size_t(kReusedBuffer)) {
        OvraMutexLocker lock(mutex_);
        if (!spare_.empty()) {
            op.bytes = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    op.bytes.resize(static_cast<int>(size));
    std::memcpy(op.bytes.data(), bytes, size);
    // The capacity is counted, not the size, because a reused buffer may hold more memory than
    // this block fills.
    const qint64 held = op.bytes.capacity();
    return submit(std::move(op), held);
}

bool EntryWriter::end()
{
    Op op;
    op.type = OpType::End;
    return submit(std::move(op), 0);
}

bool EntryWriter::failed()
{
    OvraMutexLocker lock(mutex_);
    return !result_.ok();
}

RepositoryResult EntryWriter::drain()
{
    OvraMutexLocker lock(mutex_);
    // The writer empties the queue and sets busy_ under one lock, so a batch still being written
    // is never mistaken for an idle writer.
    while (!stop_ && (busy_ || !queue_.empty()))
        changed_.wait(mutex_);
    return result_;
}

// The Close op queues behind everything handed over before, so the join returns only after all of
// it is written or a failure has stopped the writer. A second call skips this and returns the same
// result.
RepositoryResult EntryWriter::close()
{
    if (!closed_ && thread_.joinable()) {
        Op op;
        op.type = OpType::Close;
        (void)submit(std::move(op), 0); // after a failure there is nothing to close
        thread_.join();
    }
    closed_ = true;
    OvraMutexLocker lock(mutex_);
    return result_;
}

RepositoryResult EntryWriter::writerFailure(const QString& what) const
{
    archive* disk = disk_.get();
    const int err = archive_errno(disk);
    const char* message = archive_error_string(disk);
    QString detail = message != nullptr ? QString::fromLocal8Bit(message) : QStringLiteral("unknown error");
    // libarchive uses a negative number for errors that are not the system's; strerror has text
    // only for a real errno.
    if (err > 0)
        detail += QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err));
    return FolderWriter::writeFailure(err, what, detail);
}

// Runs on the writing thread. The choice made at Begin, kept in ours_, sends the entry's Data and
// End to the same writer.
RepositoryResult EntryWriter::apply(Op& op)
{
    archive* disk = disk_.get();
    switch (op.type) {
    case OpType::Begin: {
        Entry& e = op.entry;
        current_ = e.shown;
        using Kind = ManifestRecorder::Kind;
        // A hard link that carries data of its own is libarchive's to write.
        ours_ = files_ != nullptr && (e.kind != Kind::Hardlink || e.declaredSize == 0);
        if (ours_) {
            const RepositoryResult r = e.kind == Kind::File        ? files_->beginFile(e.name, e.header.get(), e.shown)
                                       : e.kind == Kind::Symlink ? files_->makeSymlink(e.name, e.target, e.header.get(), e.shown)
                                       : e.kind == Kind::Hardlink ? files_->makeHardlink(e.name, e.linkTarget, e.shown)
                                                                  : files_->makeFolder(e.name, e.header.get(), e.shown);
            if (!r.ok())
                return r;
        } else {
            // libarchive may replace what stands at a name: no open folder
            // of ours is trusted after it.
            if (files_ != nullptr)
                files_->forgetOpenFolder();
            if (writerFailed(disk, archive_write_header(disk, e.header.get())))
                return writerFailure(current_);
        }
        // The recorder hears of an entry only once it has been made, so one that failed is not
        // recorded.
        if (recorder_ != nullptr)
            recorder_->beginEntry(e.name, e.kind, e.target, e.declaredSize);
        break;
    }
    case OpType::Data:
        if (ours_) {
            const RepositoryResult r = files_->write(op.bytes.constData(), static_cast<size_t>(op.bytes.size()), op.offset);
            if (!r.ok())
                return r;
        } else if (archive_write_data_block(disk, op.bytes.constData(), static_cast<size_t>(op.bytes.size()), op.offset) != ARCHIVE_OK) {
            return writerFailure(current_);
        }
        // Hashed from memory; what was hashed before comes back to be filled again.
        if (recorder_ != nullptr)
            op.bytes = recorder_->data(std::move(op.bytes), op.offset);
        break;
    case OpType::End:
        if (ours_) {
            const RepositoryResult r = files_->endFile();
            if (!r.ok())
                return r;
        } else if (writerFailed(disk, archive_write_finish_entry(disk))) {
            return writerFailure(current_);
        }
        if (recorder_ != nullptr)
            recorder_->endEntry();
        break;
    case OpType::Close:
        // libarchive sets folder attributes it had put off when it is closed; the FolderWriter
        // finishes after that.
        if (writerFailed(disk, archive_write_close(disk)))
            return writerFailure(QStringLiteral("the folder attributes"));
        if (files_ != nullptr)
            return files_->finish();
        break;
    }
    return RepositoryResult::success();
}

void EntryWriter::writeMain()
{
    std::deque<Op> batch;
    std::vector<QByteArray> spare;
    for (bool closing = false; !closing;) {
        {
            OvraMutexLocker lock(mutex_);
            busy_ = false;
            // Buffers emptied by the last batch go back to the producer under the lock taken
            // anyway for the next one.
            for (QByteArray& b : spare) {
                if (spare_.size() < kSpareBuffers)
                    spare_.push_back(std::move(b));
            }
            spare.clear();
            changed_.notifyAll(); // a drain() waits for the batch done, a full queue for room
            while (!stop_ && queue_.empty()) {
                writerWaits_ = true;
                changed_.wait(mutex_);
            }
            writerWaits_ = false;
            // Ops still queued at a stop are left unwritten.
            if (stop_)
                return;
            // The whole queue at once: the producer fills it again while
            // this batch is written.
            batch.swap(queue_);
            queuedBytes_ = 0;
            busy_ = true;
            if (producerWaits_)
                changed_.notifyAll();
        }
        for (Op& op : batch) {
            const RepositoryResult r = apply(op);
            // The result and the stop flag change under one lock, so a drain() released by the
            // flag finds the failure. The rest of the batch is dropped.
            if (!r.ok()) {
                {
                    OvraMutexLocker lock(mutex_);
                    result_ = r;
                    stop_ = true;
                    busy_ = false;
                }
                changed_.notifyAll();
                return;
            }
            // Holds the type of the batch's last op when the loop ends; Close is the last op
            // handed over, so nothing follows it.
            closing = op.type == OpType::Close;
            if (op.bytes.capacity() >= kReusedBuffer)
                spare.push_back(std::move(op.bytes));
        }
        batch.clear();
    }
    OvraMutexLocker lock(mutex_);
    busy_ = false;
    changed_.notifyAll();
}

} // namespace ovrarepo
