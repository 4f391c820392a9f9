// The one loop through which our raw writes to a file descriptor go: it
// writes everything, again after a signal interrupted it (EINTR) and after a
// short write, and says why it stopped otherwise. Written straight to the
// descriptor because QFile reports a full disk as "Unknown error" after a
// short write. Plain function; any thread. Beside it, the two calls that
// give a file's blocks back to the file system and find the ones it holds.
#pragma once

#include "RepositoryGlobal.h"

#include <QtGlobal>

#include <cerrno>

namespace ovrarepo {

class DescriptorWrite {
public:
    // Writes all `size` bytes of `data` to `fd`: 0 when done, else the errno
    // of the failed write (ENOSPC for one that wrote nothing).
    [[nodiscard]] OVRAREPO_API static int writeAll(int fd, const char* data, qint64 size);
    // The same at `offset` (pwrite: the descriptor's position stays).
    [[nodiscard]] static int writeAllAt(int fd, qint64 offset, const char* data, qint64 size);
    // Gives the blocks of `length` bytes at `offset` back to the file system
    // (a hole: the bytes read as zeros, the size stays, and pages not yet
    // written out are dropped, never written): 0 when done, else the errno
    // (EOPNOTSUPP where the file system or the platform cannot).
    [[nodiscard]] static int punchHole(int fd, qint64 offset, qint64 length);
    // The first byte at or after `offset` that the file holds (not a hole);
    // `size` when none does. Where holes cannot be told, `offset` itself.
    [[nodiscard]] static qint64 nextData(int fd, qint64 offset, qint64 size);
    // Whether a failed write's errno is the disk's doing (full, over quota,
    // read-only, failing) rather than the caller's.
    static bool isDiskError(int err)
    {
#ifdef EDQUOT
        if (err == EDQUOT)
            return true;
#endif
        return err == ENOSPC || err == EFBIG || err == EIO || err == EROFS;
    }
};

} // namespace ovrarepo
