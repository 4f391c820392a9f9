// Writes the entries an ArchiveExtractor has read and checked into the
// folder, on a thread of its own (ovra-files), so that decompressing the
// archive and writing its files — each about as long as the other — run at
// the same time instead of one after the other.
//
// The entries are written in the order they were handed over: folders,
// regular files, symlinks and hard links without data by a FolderWriter
// where the platform has one, hard links with data (and
// everything elsewhere) by libarchive's disk writer with the flags given,
// whose secure-extraction checks walk every component of each name; the
// ManifestRecorder, if any, is
// told of each entry and each block as it is written, on the writing thread.
// What waits to be written is a copy, bounded in bytes and in entries: the
// extracting thread blocks in a hand-over while the writer is that far
// behind. The first failure stops the writer; later hand-overs are dropped
// and return false, and failure() says what went wrong.
//
// Thread contract: every call on one thread (the extracting one). The
// writing thread starts with the first entry; close() and the destructor
// join it, so that whatever it touched (the recorder among it) is the
// caller's again once they return.
#pragma once

#include "FolderWriter.h"
#include "ManifestRecorder.h"
#include "OwnedHandles.h"
#include "RepositoryGlobal.h"
#include "RepositoryResult.h"
#include "sync/OvraMutex.h"
#include "sync/OvraThreadAnnotations.h"
#include "sync/OvraWaitCondition.h"

#include <QByteArray>

#include <deque>
#include <memory>
#include <thread>
#include <vector>

struct archive;
struct archive_entry;

namespace ovrarepo {

class EntryWriter {
public:
    // What may wait to be written: bytes of data, and entries.
    // (while the writer works on what it took before: twice this at most)
    static constexpr qint64 kQueueBytes = 4 << 20;
    static constexpr int kQueueEntries = 4096;

    struct Entry {
        Owned<archive_entry> header; // its path already where it is written
        QByteArray name;             // clean and relative, for the record
        QString shown;               // how messages name it
        ManifestRecorder::Kind kind = ManifestRecorder::Kind::File;
        QByteArray target;           // a symlink's
        QByteArray linkTarget;       // a hard link's, clean and relative to the folder
        qint64 declaredSize = -1;    // < 0: not known
    };

    // `folder`: where the entries go (canonical, existing); their headers
    // hold the full names.
    // `startWriteback`: each file's writeback starts as it is closed.
    // `opened`: the folder itself, when the caller opened (and checked) it;
    // regular files and folders are then written below that descriptor.
    EntryWriter(const QByteArray& folder, int extractFlags, ManifestRecorder* recorder, bool startWriteback = false,
                DirHandle opened = DirHandle());
    ~EntryWriter();
    EntryWriter(const EntryWriter&) = delete;
    EntryWriter& operator=(const EntryWriter&) = delete;

    // False once writing has failed; the entry is then dropped.
    [[nodiscard]] bool begin(Entry entry);
    // Copies `size` bytes of the current entry's data found at `offset`.
    [[nodiscard]] bool data(const void* bytes, size_t size, qint64 offset);
    [[nodiscard]] bool end();
    // Waits until everything handed over is written, sets the folders'
    // attributes and joins the writing thread: the result of all the writing.
    [[nodiscard]] RepositoryResult close();
    // Waits until everything handed over is written (or writing failed):
    // the first failure, if any.
    [[nodiscard]] RepositoryResult drain();
    // The first failure so far, without waiting.
    [[nodiscard]] bool failed();

private:
    enum class OpType { Begin, Data, End, Close };
    struct Op {
        OpType type = OpType::Data;
        Entry entry;      // Begin
        QByteArray bytes; // Data
        qint64 offset = 0;
    };

    bool submit(Op op, qint64 bytes);
    void writeMain();
    RepositoryResult apply(Op& op);
    RepositoryResult writerFailure(const QString& what) const;

    const QByteArray folder_;
    DirHandle opened_; // handed to the FolderWriter
    const int flags_;
    ManifestRecorder* const recorder_;
    const bool startWriteback_;
    // The writing thread's alone while it runs.
    Owned<archive> disk_;
    std::unique_ptr<FolderWriter> files_;
    bool ours_ = false; // the current entry is written by files_
    QString current_; // the entry being written, for messages
    std::thread thread_;
    bool closed_ = false;

    OvraMutex mutex_;
    OvraWaitCondition changed_;
    std::deque<Op> queue_ OVRA_GUARDED_BY(mutex_);
    qint64 queuedBytes_ OVRA_GUARDED_BY(mutex_) = 0;
    bool busy_ OVRA_GUARDED_BY(mutex_) = false; // the writer works on ops it took
    bool stop_ OVRA_GUARDED_BY(mutex_) = false;
    bool writerWaits_ OVRA_GUARDED_BY(mutex_) = false;
    bool producerWaits_ OVRA_GUARDED_BY(mutex_) = false;
    RepositoryResult result_ OVRA_GUARDED_BY(mutex_); // the first failure
    std::vector<QByteArray> spare_ OVRA_GUARDED_BY(mutex_); // data buffers to use again
};

} // namespace ovrarepo
