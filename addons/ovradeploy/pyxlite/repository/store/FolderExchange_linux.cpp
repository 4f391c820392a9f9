// Linux: renameat2(RENAME_EXCHANGE) swaps two directory entries atomically.
#include "FolderExchange.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace ovrarepo {

FolderExchange::Result FolderExchange::exchange(const QString& a, const QString& b, QString* error)
{
    const QByteArray pa = QFile::encodeName(a);
    const QByteArray pb = QFile::encodeName(b);
    if (::renameat2(AT_FDCWD, pa.constData(), AT_FDCWD, pb.constData(), RENAME_EXCHANGE) == 0)
        return Result::Swapped;
    const int err = errno;
    // EINVAL: the file system does not implement the flag; ENOSYS: old kernel.
    if (err == EINVAL || err == ENOSYS)
        return Result::Unsupported;
    *error = QString::fromLocal8Bit(std::strerror(err));
    return Result::Failed;
}

} // namespace ovrarepo
