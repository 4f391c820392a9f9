// Records the FileManifest of a folder while an archive is unpacked into it,
// so that installing does not read every file back afterwards: each regular
// file is hashed while it is written (holes as zeros), each symlink's target
// kept as it is.
//
// What the archive writes must then be what the folder holds. Where an
// archive could make the two differ — a hard link (a second name for a file
// whose content may change later), a path given twice, an entry below a
// path that is not a folder, data that goes back in a file — the record
// gives up, and the caller builds the manifest from the folder instead
// (FileManifest::build / Builder). So does an archive whose names alone
// would take more memory than kMaxNameBytes, and a file that cannot be read
// back or is longer than what was written.
//
// The hashing runs on a thread of its own (ovra-digest), which reads each
// file back from the page cache as far as it is written: the thread that
// writes the files only says how far that is, and waits only when the digest thread
// is more than kMaxCommands entries behind. Holes read back as zeros.
// Thread contract: the entries, their data and finish() from one thread at a
// time, handed over with a join or a lock (the entries come from the thread
// that writes the files, finish() from the one that started it); the digest
// thread is started on the first file and joined by finish() and the
// destructor.
#pragma once

#include "FileManifest.h"
#include "RepositoryGlobal.h"
#include "sync/OvraMutex.h"
#include "sync/OvraThreadAnnotations.h"
#include "sync/OvraWaitCondition.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <deque>
#include <thread>

namespace ovrarepo {

class OVRAREPO_API ManifestRecorder {
public:
    enum class Kind : int { File, Directory, Symlink, Hardlink };

    // Entries the digest thread may be behind.
    static constexpr int kMaxCommands = 4096;
    // The entry names kept to tell a path given twice.
    static constexpr qint64 kMaxNameBytes = 64LL << 20;

    ManifestRecorder();
    ~ManifestRecorder();
    ManifestRecorder(const ManifestRecorder&) = delete;
    ManifestRecorder& operator=(const ManifestRecorder&) = delete;

    // One entry as it is written: its clean relative name, where it is
    // written, its kind, a symlink's target, and a file's declared size
    // (< 0: not known).
    void beginEntry(const QByteArray& name, const QByteArray& path, Kind kind, const QByteArray& target,
                    qint64 declaredSize);
    // `size` bytes of the current file were written at `offset`.
    void data(size_t size, qint64 offset);
    void endEntry();

    // After the last entry: true with *out set to the folder's manifest,
    // false when the record gave up (then the folder must be walked).
    [[nodiscard]] bool finish(FileManifest* out);

private:
    struct Command {
        enum Type { BeginFile, EndFile, Symlink };
        explicit Command(Type t = BeginFile) : type(t) {}
        Type type;
        QByteArray path;   // BeginFile: where the file is written
        qint64 size = 0;   // EndFile: the file's whole size
        QString key;       // EndFile, Symlink
        QByteArray target; // Symlink
    };

    void start();
    void giveUp();
    void submit(Command command);
    void stopDigest();
    void digestMain();

    // The writing thread's (see the thread contract).
    bool following_ = true;
    QHash<QByteArray, bool> seen_; // path -> whether it is a folder (given or implied)
    qint64 seenBytes_ = 0;
    bool inFile_ = false;
    QString key_;
    qint64 declared_ = -1;
    qint64 position_ = 0;
    std::thread digest_; // started with the first file or symlink

    OvraMutex mutex_;
    OvraWaitCondition changed_;
    std::deque<Command> commands_ OVRA_GUARDED_BY(mutex_);
    qint64 written_ OVRA_GUARDED_BY(mutex_) = 0; // of the file begun last: bytes written from its start
    bool digestWaits_ OVRA_GUARDED_BY(mutex_) = false;
    bool unpackerWaits_ OVRA_GUARDED_BY(mutex_) = false;
    bool closing_ OVRA_GUARDED_BY(mutex_) = false; // no command follows
    bool abandoned_ OVRA_GUARDED_BY(mutex_) = false; // the record gave up: stop now
    bool failed_ OVRA_GUARDED_BY(mutex_) = false;   // a file could not be read back
    FileManifest manifest_ OVRA_GUARDED_BY(mutex_);
};

} // namespace ovrarepo
