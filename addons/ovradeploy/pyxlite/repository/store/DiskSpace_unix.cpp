#include "DiskSpace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/statvfs.h>

namespace ovrarepo {
namespace {

// statvfs(), again after a signal interrupted it.
int statvfsOf(const QByteArray& path, struct statvfs* info)
{
    int r;
    do {
        r = ::statvfs(path.constData(), info);
    } while (r != 0 && errno == EINTR);
    return r;
}

} // namespace

bool DiskSpace::freeBytes(const QString& path, qint64* free, QString* reason)
{
    if (!QDir::isAbsolutePath(path)) {
        *reason = QStringLiteral("not an absolute path");
        return false;
    }
    QString at = QDir::cleanPath(path);
    struct statvfs info;
    // A root not made yet lies on the file system of its nearest existing
    // folder; any other failure is the answer.
    while (statvfsOf(QFile::encodeName(at), &info) != 0) {
        if (errno != ENOENT || at == QLatin1String("/")) {
            *reason = QStringLiteral("%1: %2").arg(at, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        at = QFileInfo(at).path();
    }
    const unsigned long long bytes = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
    *free = bytes > static_cast<unsigned long long>(std::numeric_limits<qint64>::max())
                ? std::numeric_limits<qint64>::max()
                : static_cast<qint64>(bytes);
    return true;
}

} // namespace ovrarepo
