#include "DescriptorWrite.h"

#include <cerrno>
#include <unistd.h>

namespace ovrarepo {

namespace {

// `offset` < 0: at the descriptor's position.
int writeLoop(int fd, qint64 offset, const char* data, qint64 size)
{
    for (qint64 done = 0; done < size;) {
        const size_t want = static_cast<size_t>(size - done);
        const ssize_t n = offset < 0 ? ::write(fd, data + done, want) : ::pwrite(fd, data + done, want, offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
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
    return offset < 0 ? EINVAL : writeLoop(fd, offset, data, size);
}

} // namespace ovrarepo
