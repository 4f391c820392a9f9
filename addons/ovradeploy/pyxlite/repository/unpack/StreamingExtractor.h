// Verifies an archive chunk by chunk as its bytes arrive, writes them to the
// partial file, and unpacks the verified bytes, in order, into staging while
// the rest is still on its way; the unpacked files' manifest is recorded
// (ManifestRecorder). The chunk hashes of the signed index are the check of
// every byte (an index without a chunk list names one chunk, the whole
// archive, by its SHA-256): no other pass hashes the archive. When asked
// (Limits::releaseUnpacked), once the unpacker is done with a run of chunks
// their blocks are punched out of the partial file: the unpacked files hold
// those bytes, so the partial file's pages need never be written to the disk
// as well (an archive without a chunk list keeps its partial file whole). A
// later run that resumes the download fetches them again; the scan skips
// the holes.
//
// Worker threads, owned here and joined by cancel() and the destructor: the
// writers (ovra-verify; each writes the bytes of its share of the chunks,
// chunk c going to writer c % writers, at their offset in the partial file
// and checks each chunk it completes; the first also re-checks what an
// earlier run left there before any byte is taken) and the unpacker (it
// follows the verified prefix of the partial file and reads it back, so that
// chunks may complete in any order and memory stays bounded). A chunk's
// bytes reach one writer, in the order they arrived. Bytes wait in queues
// bounded in bytes together; push() says when the producer should stop
// reading until `roomAvailable`. A verified chunk is never written again.
//
// Every wait of a worker ends: on the bytes it waits for, on stop, or, once
// the producer said that it has pushed all it was asked for (inputEnded()),
// with a failure naming the chunk that never came, as soon as no queue and
// no writer holds a byte of it. A fault in the producer or here then answers
// the fetch instead of leaving it waiting for ever.
//
// Thread contract: create, start(), push(), cancel() and delete on one
// thread (the application thread). The event callbacks are called on the
// worker threads; the owner passes them on to its own thread.
#pragma once

#include "ArchiveExtractor.h"
#include "ChunkVerifier.h"
#include "FileManifest.h"
#include "RepositoryGlobal.h"
#include "RepositoryIndex.h"
#include "RepositoryResult.h"
#include "sync/OvraMutex.h"
#include "sync/OvraThreadAnnotations.h"
#include "sync/OvraWaitCondition.h"

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>

#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace ovrarepo {

class StreamingExtractor {
public:
    struct Events {
        // What the partial file already held and is good: the chunks, and for
        // an archive of one chunk without a chunk list (format 1) the bytes of
        // its beginning that may be continued.
        std::function<void(const QVector<int>& verified, qint64 continueFrom)> scanned;
        std::function<void(int chunk)> verified;
        std::function<void(int chunk)> failed;
        // Chunks (ascending, maybe none) held in a file already here are
        // wanted after all: that file changed since it was chosen, and
        // `bytes` of it are not reused. The producer asks for them (and says
        // inputEnded() again once it has pushed them).
        std::function<void(const QVector<int>& chunks, qint64 bytes)> wanted;
        // The queue has room again after push() said it was full. Called on
        // a writer thread, and it may come before that push() has returned:
        // an owner that waits on another thread waits for hasRoom(), not for
        // a flag of its own cleared after push() returned.
        std::function<void()> roomAvailable;
        std::function<void()> unpacking; // once, when the first entry is written
        // Once, when every chunk is verified and unpacked, or at the first
        // failure.
        std::function<void(const RepositoryResult&)> finished;
    };
    struct Limits {
        qint64 maxUnpackedBytes = -1;
        qint64 queueBytes = 16 << 20; // bytes pushed and not yet written
        // Threads that write and check chunks: SHA-256 on one core is slower
        // than a fast download.
        int writers = 2;
        // For each file the index lists (IndexFile), the files of the machine
        // that may hold what it holds, as (folder, path below it) pairs;
        // asked once, on a writer thread, before any chunk is checked. The
        // first that is a regular file of the size stands in for its frames
        // (ReusedFileFrames): their chunks are not fetched, the file is
        // placed into staging once the rest is unpacked, and checked by the
        // file's hash as every fetched byte is by its chunk's.
        // One whose bytes turn out not to be the index's gives way to the
        // next candidate, and with none left the file's chunks are fetched
        // and unpacked in its place (`wanted`).
        std::function<QVector<QVector<QPair<QString, QString>>>(const QVector<IndexFile>&)> localCopies;
        // A large file's writeback starts as it is written (InstallSync).
        bool startWriteback = false;
        // Opens the partial file (read and write, created when missing)
        // where its owner keeps it (PackageStore::openPartial, which reaches
        // it without following a link): the descriptor, or -1 and why.
        // Unset: opened at its path, the last component not followed.
        std::function<int(RepositoryResult* why)> openPartial;
        // Whether the staging folder, as the unpacker opened it, is the one
        // its owner made (ArchiveExtractor::setFolderCheck); unset: not asked.
        std::function<RepositoryResult(const DirHandle& folder)> stagingCheck;
        // Chunks unpacked are punched out of the partial file (tar archives;
        // a zip is read whole at its end): a later run's resume fetches them
        // again (RepositorySettings::releaseUnpacked).
        bool releaseUnpacked = false;
    };

    StreamingExtractor(const IndexEntry& entry, const QString& partialPath, const QString& stagingDir, const Limits& limits,
                       Events events);
    ~StreamingExtractor();
    StreamingExtractor(const StreamingExtractor&) = delete;
    StreamingExtractor& operator=(const StreamingExtractor&) = delete;

    const ChunkVerifier& layout() const { return layout_; }

    void start();
    // Bytes of the archive found at `offset`. False when the queue is full:
    // push no more until `roomAvailable`.
    bool push(qint64 offset, QByteArray bytes);
    // False from a push() that found the queue full until the writers have
    // made room (when `roomAvailable` is called); true once stopped.
    [[nodiscard]] bool hasRoom();
    // Every byte asked for so far has been pushed. A chunk that no queue or
    // writer holds and that is not verified then ends the stream with a
    // failure, except one that failed its check: the producer asks for it
    // again (and says so once more when those bytes are pushed) or stops.
    // A later push() takes the word back.
    void inputEnded();
    // Stops the workers and waits for them; no event follows. With
    // `writeQueued`, the bytes pushed are written to the partial file first
    // (what a broken transfer brought is kept for resuming).
    void cancel(bool writeQueued = false);
    // After `finished` with success: the unpacked folder's manifest, recorded
    // while unpacking; null when the archive's entries could not be followed
    // (the folder must then be walked).
    std::unique_ptr<FileManifest> takeManifest();
    // Bytes of the unpacked files taken from files already here, once
    // `scanned` has been called.
    [[nodiscard]] qint64 reusedBytes();

private:
    // Bytes of one chunk: `length` bytes of `bytes` from `begin` (pieces
    // that cross a chunk's end are shared between writers).
    struct Piece {
        qint64 offset = 0;
        QByteArray bytes;
        int begin = 0;
        int length = 0;
    };
    struct Writer {
        std::deque<Piece> queue;
        std::unique_ptr<ChunkVerifier> chunks; // this writer's chunks in progress
        std::thread thread;
    };

    void writeMain(int writer);
    // Finds the listed files that are already here and marks their chunks
    // held (on the first writer, before the partial file is scanned).
    void planReuse();
    // The chunks wholly inside `file`'s frames: what a copy of it saves.
    void heldChunks(const IndexFile& file, int* first, int* last) const;
    // After the archive is unpacked: the files already here put in place,
    // each checked, those that changed unpacked from their frames instead.
    // `stopped` when stopped meanwhile.
    RepositoryResult placeReused(const std::vector<std::unique_ptr<class ReusedFileFrames>>& reused, bool* stopped);
    // Has the producer fetch `file`'s chunks after all (those the partial
    // file does not hold) and waits until they are verified; false when
    // stopped.
    bool fetchAgain(const IndexFile& file);
    void unpackMain();
    RepositoryResult scan(ChunkVerifier* chunks);
    // The partial file cannot be made or cut: `err` is the call's errno.
    RepositoryResult cannotWritePartial(int err) const;
    RepositoryResult writePiece(ChunkVerifier* chunks, const Piece& piece);
    RepositoryResult writeAt(qint64 offset, const char* data, qint64 size);
    // Blocks until byte `offset` is verified; false when stopped.
    bool waitVerified(qint64 offset);
    // On the unpacker: the whole chunks before `offset` from `*released` on
    // are punched out of the partial file, in runs of at least 8 MiB.
    void releaseBefore(qint64 offset, qint64* released);
    qint64 readVerified(qint64 offset, char* buf, qint64 max, QString* why);
    void markVerified(int chunk);
    [[nodiscard]] bool isVerified(int chunk);
    void stopWith(const RepositoryResult& why);
    // Why the stream cannot end any more, or empty while it can.
    QString stuck() const OVRA_REQUIRES(mutex_);
    void stopIfStuck();
    void workerDone(const RepositoryResult& result);

    const IndexEntry entry_;
    const QString partialPath_;
    const QString stagingDir_;
    const Limits limits_;
    const Events events_;
    const ChunkVerifier layout_; // where each chunk lies
    const bool zip_;
    const bool releaseBlocks_; // chunks the unpacker is done with are punched out
    int fd_ = -1; // opened by the first writer before any other worker uses it

    OvraMutex mutex_;
    OvraWaitCondition changed_;
    // The queues are guarded by mutex_; each writer's verifier and thread
    // are its own.
    std::vector<Writer> writers_;
    qint64 queued_ OVRA_GUARDED_BY(mutex_) = 0;
    bool wantRoom_ OVRA_GUARDED_BY(mutex_) = false;
    bool inputEnded_ OVRA_GUARDED_BY(mutex_) = false;
    int inHand_ OVRA_GUARDED_BY(mutex_) = 0; // pieces taken by writers, not yet written
    QVector<bool> failedPending_ OVRA_GUARDED_BY(mutex_); // failed, no bytes pushed for it since
    bool scanned_ OVRA_GUARDED_BY(mutex_) = false; // the partial file is open and checked
    QVector<bool> verified_ OVRA_GUARDED_BY(mutex_);
    int firstMissing_ OVRA_GUARDED_BY(mutex_) = 0; // chunks before it are verified
    qint64 prefix_ OVRA_GUARDED_BY(mutex_) = 0;    // verified bytes from the start
    bool stop_ OVRA_GUARDED_BY(mutex_) = false;
    bool drain_ OVRA_GUARDED_BY(mutex_) = false; // write the queues before stopping
    int running_ OVRA_GUARDED_BY(mutex_) = 0;    // workers not yet done
    RepositoryResult result_ OVRA_GUARDED_BY(mutex_); // the first failure
    bool reported_ OVRA_GUARDED_BY(mutex_) = false;
    std::unique_ptr<FileManifest> manifest_ OVRA_GUARDED_BY(mutex_); // the unpacker's, once it is done
    // Files already here that stand in for their frames, in archive order;
    // made before scanned_, then the unpacker's.
    std::vector<std::unique_ptr<class ReusedFileFrames>> reused_ OVRA_GUARDED_BY(mutex_);
    bool reusing_ OVRA_GUARDED_BY(mutex_) = false;
    bool placing_ OVRA_GUARDED_BY(mutex_) = false; // the writers wait for it: chunks may be wanted again
    qint64 reusedBytes_ OVRA_GUARDED_BY(mutex_) = 0;

    std::thread unpacker_;
};

} // namespace ovrarepo
