/*
 * Mounts a size-limited tmpfs in the constructor, writes it full on request and detaches it in the
 * destructor.
 */
#include "SmallDisk.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace repotest {

SmallDisk::SmallDisk(const QString& dir, qint64 bytes) : dir_(QFile::encodeName(dir))
{
    QDir().mkpath(dir);
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", dir_.constData(), "tmpfs", 0, options.constData()) == 0;
    if (!mounted_)
        problem_ = QStringLiteral("cannot mount a tmpfs at %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
}

SmallDisk::~SmallDisk()
{
    // MNT_DETACH takes the mount out of the tree at once, even while a file on it is still open; a
    // plain unmount would fail as busy.
    if (mounted_)
        ::umount2(dir_.constData(), MNT_DETACH);
}

qint64 SmallDisk::freeBytes() const
{
    struct statvfs st {};
    return ::statvfs(dir_.constData(), &st) == 0 ? qint64(st.f_bavail) * qint64(st.f_frsize) : -1;
}

bool SmallDisk::fill(const QString& name) const
{
    const QByteArray path = dir_ + '/' + QFile::encodeName(name);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // 65536 blocks of 4096 bytes make 256 MiB, the most this loop writes. A short write counts as
    // progress, and the next one then reports ENOSPC.
    const QByteArray block(4096, 'f');
    bool full = false;
    // Bounded: a tmpfs larger than this is not a small disk.
    for (int i = 0; i < (1 << 16) && !full; ++i) {
        if (::write(fd, block.constData(), static_cast<size_t>(block.size())) < 0)
            full = errno == ENOSPC;
    }
    // Single bytes into the last block's rest.
    while (full && ::write(fd, "f", 1) == 1) {
    }
    ::close(fd);
    return full;
}

} // namespace repotest
