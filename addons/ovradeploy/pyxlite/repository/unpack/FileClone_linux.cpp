// Linux: the FICLONE ioctl (xfs with reflink=1, btrfs, bcachefs, ...).
#include "FileClone.h"

#include <cerrno>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace ovrarepo {

FileClone::Result FileClone::clone(int from, int into, int* err)
{
    for (;;) {
        if (::ioctl(into, FICLONE, from) == 0)
            return Result::Cloned;
        if (errno != EINTR)
            break;
    }
    // Whatever the reason (EOPNOTSUPP, EXDEV, EINVAL, ENOTTY, ETXTBSY...),
    // `into` is left as it was and a copy can still be made.
    *err = errno;
    return Result::Unsupported;
}

} // namespace ovrarepo
