// Abandoned lock files on Unix. QLockFile holds flock() on its lock file
// from just after creating it until it unlocks, so a lock file that this
// process can flock() has no live owner; the grace covers the moment between
// its creation and that flock().
#include "PackageLock.h"

#include "OwnedFd.h"

#include <QDateTime>
#include <QFile>
#include <QLockFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrarepo {
namespace {

// Larger than any lock QLockFile writes (pid, application, host, machine id).
constexpr off_t kMaxLockBytes = 4096;

qint64 ageMs(const struct stat& st)
{
    const qint64 modified = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return QDateTime::currentMSecsSinceEpoch() - modified;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

using Fd = OwnedFd;

} // namespace

bool PackageLock::removeIfAbandoned(const QString& path, qint64 graceMs)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat before {};
    if (::lstat(name.constData(), &before) != 0 || !S_ISREG(before.st_mode) || ageMs(before) < graceMs)
        return false;
    const Fd fd(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() >= 0) {
        // Held: a live owner, however odd its file looks.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return false;
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0 || !sameFile(before, opened))
            return false;
        // A lock that reads as one is QLockFile's to judge (by its pid).
        if (opened.st_size > 0 && opened.st_size <= kMaxLockBytes) {
            qint64 pid = 0;
            QString host, app;
            if (QLockFile(path).getLockInfo(&pid, &host, &app))
                return false;
        }
    } else if (errno != EACCES && errno != EPERM) {
        return false; // gone meanwhile, or not ours to open at all
    }
    // Unreadable, empty, or not a lock: still the file looked at above?
    struct stat now {};
    if (::lstat(name.constData(), &now) != 0 || !sameFile(before, now))
        return false;
    return ::unlink(name.constData()) == 0;
}

} // namespace ovrarepo
