// Records the FileManifest of a folder while an archive is unpacked into it,
// so that installing does not read every file back afterwards: each regular
// file is hashed from the blocks written into it (holes as zeros), each
// symlink's target kept as it is.
//
// What the archive writes must then be what the folder holds. Where an
// archive could make the two differ — a hard link (a second name for a file
// whose content may change later), a path given twice, an entry below a
// path that is not a folder, data that goes back in a file — the record
// gives up, and the caller builds the manifest from the folder instead
// (FileManifest::build / Builder). So does an archive whose names alone
// would take more memory than kMaxNameBytes.
//
// A file whose SHA-256 the signed index names, and whose bytes all come
// from chunks checked against the index's signed hashes
// (setSignedHashes()), is recorded with that hash when it is written at the
// size the index names: hashing it again would check nothing more.
//
// The hashing runs on a thread of its own (ovra-digest), beside the writing:
// the thread that writes the files hands each block over once it is written
// (moved, not copied) and takes hashed ones back to fill again; it waits
// only when the digest thread is more than kMaxCommands entries or kMaxBytes
// of blocks behind.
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
#include <QPair>
#include <QString>

#include <deque>
#include <thread>
#include <vector>

namespace ovrarepo {

class ManifestRecorder {
public:
    enum class Kind : int { File, Directory, Symlink, Hardlink };

    // Entries, and bytes of their blocks, the digest thread may be behind.
    static constexpr int kMaxCommands = 4096;
    static constexpr qint64 kMaxBytes = 8 << 20;
    // The entry names kept to tell a path given twice.
    static constexpr qint64 kMaxNameBytes = 64LL << 20;

    ManifestRecorder();
    ~ManifestRecorder();
    ManifestRecorder(const ManifestRecorder&) = delete;
    ManifestRecorder& operator=(const ManifestRecorder&) = delete;

    // Before the first entry: relative name -> (size, raw SHA-256) of the
    // files the signed index names, whose bytes are all checked by signed
    // chunk hashes.
    void setSignedHashes(QHash<QString, QPair<qint64, QByteArray>> hashes) { signed_ = std::move(hashes); }

    // One entry as it is written: its clean relative name, its kind, a
    // symlink's target, and a file's declared size (< 0: not known).
    void beginEntry(const QByteArray& name, Kind kind, const QByteArray& target, qint64 declaredSize);
    // `bytes` were written into the current file at `offset`. Returns a
    // buffer for the caller to fill again: `bytes` itself when they are not
    // recorded, else one hashed before, or none.
    [[nodiscard]] QByteArray data(QByteArray bytes, qint64 offset);
    void endEntry();
    // Files (clean names) whose data the caller puts in place after
    // unpacking, with the SHA-256 (32 bytes) it checks each against: recorded
    // with that digest at their declared size, not hashed here (their data
    // is not written). Set before the first entry.
    void setPlacedLater(const QHash<QString, QByteArray>& digests) { placedLater_ = digests; }

    // After the last entry: true with *out set to the folder's manifest,
    // false when the record gave up (then the folder must be walked).
    [[nodiscard]] bool finish(FileManifest* out);

private:
    struct Command {
        enum Type { BeginFile, Data, EndFile, Symlink };
        explicit Command(Type t = BeginFile) : type(t) {}
        Type type;
        QByteArray bytes;  // Data: what was written at `offset`
        qint64 offset = 0; // Data
        qint64 size = 0;   // EndFile: the file's whole size
        QString key;       // EndFile, Symlink
        QByteArray target; // Symlink
        QByteArray sha256; // EndFile of a file whose hash is known: not hashed
    };

    void start();
    void giveUp();
    void submit(Command command);
    void stopDigest();
    void digestMain();

    // The writing thread's (see the thread contract).
    bool following_ = true;
    // Path (by a 64-bit hash of its bytes) -> whether it is a folder (given
    // or implied). Names themselves are not kept: two names with one hash
    // only make the record give up (the folder is read back), never record
    // a wrong manifest.
    QHash<quint64, bool> seen_;
    qint64 seenBytes_ = 0;
    bool inFile_ = false;
    QHash<QString, QPair<qint64, QByteArray>> signed_;
    QByteArray known_; // the current file's signed or given hash, or empty: it is hashed
    QString key_;
    qint64 declared_ = -1;
    qint64 position_ = 0;
    QHash<QString, QByteArray> placedLater_;
    std::thread digest_; // started with the first file or symlink

    OvraMutex mutex_;
    OvraWaitCondition changed_;
    std::deque<Command> commands_ OVRA_GUARDED_BY(mutex_);
    qint64 queuedBytes_ OVRA_GUARDED_BY(mutex_) = 0; // of the blocks in commands_
    std::vector<QByteArray> spent_ OVRA_GUARDED_BY(mutex_); // hashed blocks, to be filled again
    bool digestWaits_ OVRA_GUARDED_BY(mutex_) = false;
    bool unpackerWaits_ OVRA_GUARDED_BY(mutex_) = false;
    bool closing_ OVRA_GUARDED_BY(mutex_) = false; // no command follows
    bool abandoned_ OVRA_GUARDED_BY(mutex_) = false; // the record gave up: stop now
    bool failed_ OVRA_GUARDED_BY(mutex_) = false;   // hashing failed (OpenSSL had no memory)
    FileManifest manifest_ OVRA_GUARDED_BY(mutex_);
};

} // namespace ovrarepo
