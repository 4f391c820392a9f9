// Records the FileManifest of a folder while an archive is unpacked into it,
// so that installing does not read every file back: each regular file's
// data is hashed as it is written (holes as zeros), each symlink's target
// kept as it is.
//
// What the archive writes must then be what the folder holds. Where an
// archive could make the two differ — a hard link (a second name for a file
// whose content may change later), a path given twice, an entry below a
// path that is not a folder, data that goes back in a file — the record
// gives up, and the caller builds the manifest from the folder instead
// (FileManifest::build / Builder). So does an archive whose names alone
// would take more memory than kMaxNameBytes.
//
// The hashing runs on a thread of its own (ovra-digest), fed copies of the
// data through a few fixed buffers: the unpacking thread only copies, and
// waits when every buffer is in use. Thread contract: every call on one
// thread (the one unpacking); the digest thread is started on the first
// file and joined by finish() and the destructor.
#pragma once

#include "FileManifest.h"
#include "RepositoryGlobal.h"
#include "sync/OvraMutex.h"
#include "sync/OvraThreadAnnotations.h"
#include "sync/OvraWaitCondition.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

#include <deque>
#include <thread>

namespace ovrarepo {

class OVRAREPO_API ManifestRecorder {
public:
    enum class Kind : int { File, Directory, Symlink, Hardlink };

    // Buffers of kBufferBytes each that may wait for the digest thread.
    static constexpr int kBuffers = 8;
    static constexpr int kBufferBytes = 1 << 20;
    // The entry names kept to tell a path given twice.
    static constexpr qint64 kMaxNameBytes = 64LL << 20;

    ManifestRecorder();
    ~ManifestRecorder();
    ManifestRecorder(const ManifestRecorder&) = delete;
    ManifestRecorder& operator=(const ManifestRecorder&) = delete;

    // One entry as it is written: its clean relative name, its kind, a
    // symlink's target, and a file's declared size (< 0: not known).
    void beginEntry(const QByteArray& name, Kind kind, const QByteArray& target, qint64 declaredSize);
    // File data written at `offset` of the current entry.
    void data(const void* bytes, size_t size, qint64 offset);
    void endEntry();

    // Whether the record still follows the folder.
    bool following() const { return following_; }
    // After the last entry: true with *out set to the folder's manifest,
    // false when the record gave up (then the folder must be walked).
    [[nodiscard]] bool finish(FileManifest* out);

private:
    struct Command {
        enum Type { Bytes, Zeros, EndFile, Symlink };
        explicit Command(Type t = Bytes) : type(t) {}
        Type type;
        int buffer = -1;     // Bytes: which buffer, `length` bytes of it
        qint64 length = 0;   // Bytes, Zeros: how many; EndFile: the file's size
        QString key;         // EndFile, Symlink
        QByteArray target;   // Symlink
    };

    void start();
    void giveUp();
    void submit(Command command);
    void flushBuffer();
    void zeros(qint64 count);
    void digestMain();
    void stopDigest();

    // The unpacking thread's.
    bool following_ = true;
    QHash<QByteArray, bool> seen_; // path -> whether it is a folder (given or implied)
    qint64 seenBytes_ = 0;
    bool inFile_ = false;
    QString key_;
    qint64 declared_ = -1;
    qint64 position_ = 0;
    int filling_ = -1; // the buffer being filled, or -1
    int filled_ = 0;
    QVector<QByteArray> buffers_;
    std::thread digest_; // started with the first file or symlink

    OvraMutex mutex_;
    OvraWaitCondition changed_;
    std::deque<Command> commands_ OVRA_GUARDED_BY(mutex_);
    QVector<int> free_ OVRA_GUARDED_BY(mutex_); // buffers not waiting to be hashed
    bool closing_ OVRA_GUARDED_BY(mutex_) = false; // no command follows
    bool failed_ OVRA_GUARDED_BY(mutex_) = false;  // OpenSSL failed
    FileManifest manifest_ OVRA_GUARDED_BY(mutex_);
};

} // namespace ovrarepo
