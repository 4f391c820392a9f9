/*
 * Turns partial and interrupted writes into calls that either finish or return an errno. Both
 * write calls share one loop, in which a negative offset selects the descriptor's own position.
 * The hole calls depend on what the platform defines, and otherwise answer with an error or with
 * the offset unchanged.
 */
#include "DescriptorWrite.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ovrarepo {

namespace {

// `offset` < 0: at the descriptor's position.
int writeLoop(int fd, qint64 offset, const char* data, qint64 size)
{
    for (qint64 done = 0; done < size;) {
        const size_t want = static_cast<size_t>(size - done);
        // With 10 bytes to write and 4 taken, the next turn asks for 6 from data + 4, at offset +
        // 4.
        const ssize_t n = offset < 0 ? ::write(fd, data + done, want) : ::pwrite(fd, data + done, want, offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A zero return sets no errno, and trying again could loop forever.
        if (n == 0)
            return ENOSPC;
        done += n;
    }
    return 0;
}

} // namespace

int DescriptorWrite::writeAll(int fd, const char* data, qint64 size) { return writeLoop(fd, -1, data, size); }

int DescriptorWrite::writeAllAt(int fd, qint64 offset, const char* data, qint64 size)
{
    // Refused here, because the loop would take a negative offset for a write at the current
    // position.
    return offset < 0 ? EINVAL : writeLoop(fd, offset, data, size);
}

int DescriptorWrite::punchHole(int fd, qint64 offset, qint64 length)
{
#if defined(FALLOC_FL_PUNCH_HOLE) && defined(FALLOC_FL_KEEP_SIZE)
    for (;;) {
        if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
#else
    (void)fd;
    (void)offset;
    (void)length;
    return EOPNOTSUPP;
#endif
}

qint64 DescriptorWrite::nextData(int fd, qint64 offset, qint64 size)
{
#ifdef SEEK_DATA
    // A successful lseek() moves the descriptor's position, so a later writeAll() on the same fd
    // would start there.
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (at >= 0)
        return qMin<qint64>(at, size);
    if (errno == ENXIO)
        return size; // only a hole from `offset` to the end
#else
    (void)fd;
    (void)size;
#endif
    return offset;
}

} // namespace ovrarepo
