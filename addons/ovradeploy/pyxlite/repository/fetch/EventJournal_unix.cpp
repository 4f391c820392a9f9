#include "EventJournal.h"

#include "DescriptorWrite.h"
#include "OwnedFd.h"
#include "PackageStore.h"
#include "RepositoryLog.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovrarepo {
namespace {

using Fd = OwnedFd;

int openJournal(const QByteArray& name)
{
    int fd = -1;
    do {
        fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int lockExclusive(int fd)
{
    int r = 0;
    do {
        r = ::flock(fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    return r;
}

// Whether `fd` is still the file at `name` (another writer may have rotated
// it between our open and our lock).
bool isCurrent(int fd, const QByteArray& name, struct stat* opened)
{
    struct stat named {};
    return ::fstat(fd, opened) == 0 && ::lstat(name.constData(), &named) == 0 && S_ISREG(opened->st_mode)
        && opened->st_dev == named.st_dev && opened->st_ino == named.st_ino;
}

bool endsWithNewline(const QByteArray& name, qint64 size)
{
    if (size == 0)
        return true;
    QFile f(QFile::decodeName(name));
    if (!f.open(QIODevice::ReadOnly) || !f.seek(size - 1))
        return false;
    char last = 0;
    return f.getChar(&last) && last == '\n';
}

} // namespace

bool EventJournal::appendLine(const QString& pluginRoot, const QByteArray& line)
{
    const QByteArray folder = QFile::encodeName(PackageStore(pluginRoot).metaDir());
    struct stat dir {};
    // The store's folder, never one a symlink points to.
    if (::lstat(folder.constData(), &dir) != 0 || !S_ISDIR(dir.st_mode))
        return false;
    const QByteArray name = QFile::encodeName(path(pluginRoot));
    const QByteArray rotated = QFile::encodeName(rotatedPath(pluginRoot));
    Fd fd(openJournal(name));
    struct stat opened {};
    // Locked, and still the journal: a rotation between open and lock
    // leaves this descriptor on the old file.
    for (int tries = 0;; ++tries) {
        if (fd.get() < 0 || lockExclusive(fd.get()) != 0 || tries > 8) {
            qCDebug(lcRepository) << "cannot open or lock" << name << std::strerror(errno);
            return false;
        }
        if (isCurrent(fd.get(), name, &opened))
            break;
        fd.reset(openJournal(name));
    }
    if (opened.st_size > 0 && opened.st_size + line.size() > kMaxBytes) {
        if (::rename(name.constData(), rotated.constData()) != 0)
            return false;
        // Writers waiting for the old file find it is no longer the journal.
        fd.reset(openJournal(name));
        if (fd.get() < 0 || lockExclusive(fd.get()) != 0 || !isCurrent(fd.get(), name, &opened))
            return false;
    }
    // A line a crash tore is ended first, so that it spoils only itself.
    QByteArray out = line;
    if (!endsWithNewline(name, opened.st_size))
        out.prepend('\n');
    const int err = DescriptorWrite::writeAll(fd.get(), out.constData(), out.size());
    if (err != 0)
        qCDebug(lcRepository) << "cannot append to" << name << std::strerror(err);
    return err == 0;
}

} // namespace ovrarepo
