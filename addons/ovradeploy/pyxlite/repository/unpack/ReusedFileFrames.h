// A file already on the machine, read as the zstd frames that stand in for
// the archive's own frames of that file (IndexFile): an update whose large
// file did not change unpacks it from the local copy instead of fetching its
// chunks. The frames hold raw blocks, so decompressing them is a copy; the
// file's bytes are hashed as they are read, and the stand-in counts only if
// the hash is the one the signed index names (the unpacker checks it at the
// end of the frames: a file edited meanwhile fails the stream, and nothing of
// it is installed).
//
// Thread contract: one thread (the unpacker's).
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryIndex.h"
#include "Sha256.h"

#include <QString>

namespace ovrarepo {

class ReusedFileFrames {
public:
    // Takes `fd` (open for reading, `file.size` bytes long).
    ReusedFileFrames(const IndexFile& file, const QString& path, int fd);
    ~ReusedFileFrames();
    ReusedFileFrames(const ReusedFileFrames&) = delete;
    ReusedFileFrames& operator=(const ReusedFileFrames&) = delete;

    // Whether `relative` below `folder`, reached without following any
    // symlink, is a regular file of the file's size whose bytes have its
    // SHA-256: the fd, open, when it is; else -1.
    [[nodiscard]] static int openIfSame(const IndexFile& file, const QString& folder, const QString& relative);

    // The next bytes of the frames, at most `max` (at least 3 + one block,
    // kBlock + 16); 0 at the end, -1 with `why` on a read error.
    qint64 read(char* buf, qint64 max, QString* why);
    // After read() gave 0: whether the bytes read were the index's.
    [[nodiscard]] bool matches();
    const IndexFile& file() const { return file_; }

    static constexpr qint64 kBlock = 128 << 10; // raw block size, the frame's window

private:
    const IndexFile file_;
    const QString path_;
    int fd_ = -1;
    qint64 at_ = 0;          // file bytes read
    bool headerDone_ = false;
    Sha256 hash_;
};

} // namespace ovrarepo
