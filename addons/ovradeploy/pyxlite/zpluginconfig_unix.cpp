#include "zpluginconfig_p.h"

#include <QFile>

#include <cstring>

#include <sys/stat.h>

namespace zpluginconfig {
namespace detail {

QString unreachablePath()
{
    // /dev/null is a character device, never a directory, so nothing below it
    // exists and mkdir() there fails with ENOTDIR: a query for a bad name reads
    // as "not installed", and an attempt to create it fails instead of landing
    // somewhere outside the root. A literal: no allocation on each call.
    return QStringLiteral("/dev/null/ovra-invalid-package");
}

bool isFolder(const QString& path)
{
    // The bytes Qt itself would hand the system; a NUL inside names nothing.
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty() || std::memchr(native.constData(), '\0', size_t(native.size())))
        return false;
    struct stat info;
    return ::stat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace detail
} // namespace zpluginconfig
