/*
 * Writes a whole buffer to a descriptor, going on after short writes and interrupting signals, and
 * returns 0 or the errno value that stopped it.
 */
#include "DescriptorWrite.h"

#include <cerrno>
#include <unistd.h>

namespace ovrarepo {

int DescriptorWrite::writeAll(int fd, const char* data, qint64 size)
{
    for (qint64 done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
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

} // namespace ovrarepo
