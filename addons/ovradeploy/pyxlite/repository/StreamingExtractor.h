// Verifies an archive chunk by chunk as its bytes arrive, writes them to the
// partial file, and unpacks the verified bytes, in order, into staging while
// the rest is still on its way; the whole archive's SHA-256 is computed
// beside it.
//
// Three worker threads, owned here and joined by cancel() and the
// destructor: the verifier (writes what arrives at its offset in the partial
// file, checks each completed chunk, and first re-checks what an earlier run
// left there), the hasher and the unpacker (both read the verified prefix of
// the partial file back, so that chunks may complete in any order and memory
// stays bounded). Bytes wait in a queue bounded in bytes; push() says when
// the producer should stop reading until `roomAvailable`. A verified chunk is
// never written again.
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
#include "sync/OvraWaitCondition.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <deque>
#include <functional>
#include <memory>
#include <thread>

namespace ovrarepo {

class OVRAREPO_API StreamingExtractor {
public:
    struct Events {
        // What the partial file already held and is good: the chunks, and for
        // an archive of one chunk without a chunk list (format 1) the bytes of
        // its beginning that may be continued.
        std::function<void(const QVector<int>& verified, qint64 continueFrom)> scanned;
        std::function<void(int chunk)> verified;
        std::function<void(int chunk)> failed;
        std::function<void()> roomAvailable;
        std::function<void()> unpacking; // once, when the first entry is written
        // Once, when every chunk is verified, unpacked and the whole hash
        // checked, or at the first failure.
        std::function<void(const RepositoryResult&)> finished;
    };
    struct Limits {
        qint64 maxUnpackedBytes = -1;
        qint64 queueBytes = 16 << 20; // bytes pushed and not yet written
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
    // Stops the workers and waits for them; no event follows. With
    // `writeQueued`, the bytes pushed are written to the partial file first
    // (what a broken transfer brought is kept for resuming).
    void cancel(bool writeQueued = false);
    // After `finished` with success: the unpacked folder's manifest, recorded
    // while unpacking; null when the archive's entries could not be followed
    // (the folder must then be walked).
    std::unique_ptr<FileManifest> takeManifest();

private:
    struct Piece {
        qint64 offset;
        QByteArray bytes;
    };

    void verifyMain();
    void hashMain();
    void unpackMain();
    RepositoryResult scan();
    RepositoryResult writeAt(qint64 offset, const char* data, qint64 size);
    // Blocks until byte `offset` is verified; false when stopped.
    bool waitVerified(qint64 offset);
    qint64 readVerified(qint64 offset, char* buf, qint64 max, QString* why);
    void markVerified(int chunk);
    void stopWith(const RepositoryResult& why);
    void workerDone(const RepositoryResult& result);

    const IndexEntry entry_;
    const QString partialPath_;
    const QString stagingDir_;
    const Limits limits_;
    const Events events_;
    ChunkVerifier layout_; // the verifier thread's, once started
    const bool zip_;
    int fd_ = -1;

    OvraMutex mutex_;
    OvraWaitCondition changed_;
    std::deque<Piece> queue_;    // guarded by mutex_
    qint64 queued_ = 0;          // guarded by mutex_
    bool wantRoom_ = false;      // guarded by mutex_
    QVector<bool> verified_;     // guarded by mutex_
    int firstMissing_ = 0;       // guarded by mutex_; chunks before it are verified
    qint64 prefix_ = 0;          // guarded by mutex_; verified bytes from the start
    bool stop_ = false;          // guarded by mutex_
    bool drain_ = false;         // guarded by mutex_; write the queue before stopping
    int running_ = 0;            // guarded by mutex_; workers not yet done
    RepositoryResult result_;    // guarded by mutex_; the first failure
    bool reported_ = false;      // guarded by mutex_
    std::unique_ptr<FileManifest> manifest_; // guarded by mutex_; the unpacker's, once it is done

    std::thread verifier_;
    std::thread hasher_;
    std::thread unpacker_;
};

} // namespace ovrarepo
