// A file already on the machine standing in for the archive's own frames of
// that file (IndexFile): an update whose large file did not change takes it
// from here instead of fetching its chunks.
//
// While the archive is unpacked, read() hands the unpacker frames of RLE
// blocks in place of the file's frames (nothing to fetch or read; the
// unpacker drops that entry's data). Once every entry is written, place()
// puts the local file's bytes into the staged file: a reflink where the file
// system can (FileClone: no new data blocks), else a copy; either way every
// byte of the staged copy is hashed and checked against the SHA-256 the
// signed index names. A clone is hashed after it is made, so the bytes
// checked are the bytes installed, whatever the original's writer does
// meanwhile. A file that changed since it was chosen answers Changed: the
// caller then tries the other installed copies (takeNext()), and with none
// left fetches its frames and unpacks them in its place (unpackFrames), in
// the same fetch.
//
// Thread contract: one thread (the unpacker's); place() hashes on a thread
// of its own (ovra-hash-copy), joined before it returns.
#pragma once

#include "DirHandle.h"
#include "OwnedFd.h"
#include "RepositoryGlobal.h"
#include "RepositoryIndex.h"
#include "RepositoryResult.h"

#include <QPair>
#include <QString>
#include <QVector>

namespace ovrarepo {

class ReusedFileFrames {
public:
    enum class Placed : int { Cloned, Copied, Changed, Failed };

    // Other places that may hold the same bytes, as (folder, path below it).
    using Candidates = QVector<QPair<QString, QString>>;

    // Takes `fd` (open for reading), the file at `path`; `others` are tried
    // in turn should it have changed (takeNext()).
    ReusedFileFrames(const IndexFile& file, const QString& path, int fd, const Candidates& others = Candidates());
    ReusedFileFrames(const ReusedFileFrames&) = delete;
    ReusedFileFrames& operator=(const ReusedFileFrames&) = delete;

    // `relative` below `folder`, reached one component at a time without
    // following any symlink, opened with `flags` (O_CLOEXEC and O_NOFOLLOW
    // added): the fd, or -1 with errno set.
    [[nodiscard]] static int openBelow(const QString& folder, const QString& relative, int flags);
    // The same below the folder already open as `folder`.
    [[nodiscard]] static int openBelow(const DirHandle& folder, const QString& relative, int flags);
    // Whether `relative` below `folder` may be the file: a regular file of
    // its size, reached without a symlink; the fd, open for reading, when it
    // is, else -1. Its bytes are checked when it is placed.
    [[nodiscard]] static int openCandidate(const IndexFile& file, const QString& folder, const QString& relative);

    // The next bytes of the stand-in frames, at most `max` (at least 16);
    // 0 at their end.
    qint64 read(char* buf, qint64 max);
    // Puts the file's bytes into `into` (the staged file, open for reading
    // and writing), checked against the index. Changed also when the local
    // file cannot be read; Failed, with `why`, when the staged one cannot
    // be written or read back.
    [[nodiscard]] Placed place(int into, QString* why);
    // After place() answered Changed: the next of the other candidates that
    // may be the file, opened in its place; false when none is left.
    [[nodiscard]] bool takeNext();
    // Unpacks the archive's own frames of `file` from `archive` (whose bytes
    // there are verified) into `into`, from its start; ChecksumMismatch when
    // they do not give the file the index names.
    [[nodiscard]] static RepositoryResult unpackFrames(const IndexFile& file, int archive, int into, const QString& archiveName);

    const IndexFile& file() const { return file_; }
    const QString& path() const { return path_; }

    static constexpr qint64 kBlock = 128 << 10; // a block's bytes, the frame's window
    // The window the archive's frames of a file may ask for when unpacked here.
    static constexpr int kMaxWindowLog = 27;

private:
    // Hashes the file's size in bytes of `fd` (when `copyTo` >= 0, the local
    // file, each block written there as it is read): true when they are the
    // file's; `failed` when the staged file could not be written or read.
    bool sameBytes(int fd, int copyTo, QString* why, bool* failed);

    const IndexFile file_;
    QString path_;
    OwnedFd fd_;
    Candidates others_;
    qint64 handedOut_ = 0; // file bytes the stand-in blocks stood for
    bool headerDone_ = false;
    bool ended_ = false;
};

} // namespace ovrarepo
