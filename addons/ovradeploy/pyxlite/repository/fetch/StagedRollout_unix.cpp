#include "StagedRollout.h"

#include "DescriptorWrite.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ovrarepo {

bool StagedRollout::createOnce(const QString& path, const QByteArray& text, QString* why)
{
    // Written whole under a private name, then linked in: the name appears
    // complete and durable, and link() never replaces a value another
    // process made meanwhile.
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temp = QFile::encodeName(QStringLiteral("%1.%2.new").arg(path).arg(::getpid()));
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const QByteArray line = text + '\n';
    int err = DescriptorWrite::writeAll(fd, line.constData(), line.size());
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    bool ok = err == 0;
    if (!ok)
        *why = QString::fromLocal8Bit(std::strerror(err));
    ::close(fd);
    if (ok && ::link(temp.constData(), target.constData()) != 0 && errno != EEXIST) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        ok = false;
    }
    ::unlink(temp.constData());
    if (ok) {
        const int dir = ::open(QFile::encodeName(QFileInfo(path).path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
    }
    return ok;
}

} // namespace ovrarepo
