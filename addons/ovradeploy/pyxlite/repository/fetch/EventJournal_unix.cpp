#include "EventJournal.h"

#include "DescriptorWrite.h"
#include "DirHandle.h"
#include "OwnedFd.h"
#include "PackageStore.h"
#include "RepositoryLog.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovrarepo {
namespace {

using Fd = OwnedFd;

int openJournal(const DirHandle& folder, const QByteArray& name)
{
    int err = 0;
    return folder.openFile(name, O_WRONLY | O_APPEND | O_CREAT, 0644, &err);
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
bool isCurrent(int fd, const DirHandle& folder, const QByteArray& name, struct stat* opened)
{
    struct stat named {};
    return ::fstat(fd, opened) == 0 && folder.kindOf(name, &named) == DirHandle::Kind::File && opened->st_dev == named.st_dev
        && opened->st_ino == named.st_ino;
}

bool endsWithNewline(const DirHandle& folder, const QByteArray& name, qint64 size)
{
    if (size == 0)
        return true;
    int err = 0;
    const Fd f(folder.openFile(name, O_RDONLY | O_NONBLOCK, 0, &err));
    char last = 0;
    return f.get() >= 0 && ::pread(f.get(), &last, 1, size - 1) == 1 && last == '\n';
}

} // namespace

bool EventJournal::appendLine(const QString& pluginRoot, const QByteArray& line)
{
    // The store's folder, reached without following a link, and the
    // journal's names in it.
    DirHandle folder;
    if (!PackageStore(pluginRoot).openOwn("", &folder).ok() || !folder.isOpen())
        return false;
    const QByteArray name = QFile::encodeName(QFileInfo(path(pluginRoot)).fileName());
    const QByteArray rotated = QFile::encodeName(QFileInfo(rotatedPath(pluginRoot)).fileName());
    Fd fd(openJournal(folder, name));
    struct stat opened {};
    // Locked, and still the journal: a rotation between open and lock
    // leaves this descriptor on the old file.
    for (int tries = 0;; ++tries) {
        if (fd.get() < 0 || lockExclusive(fd.get()) != 0 || tries > 8) {
            qCDebug(lcRepository) << "cannot open or lock" << name << std::strerror(errno);
            return false;
        }
        if (isCurrent(fd.get(), folder, name, &opened))
            break;
        fd.reset(openJournal(folder, name));
    }
    if (opened.st_size > 0 && opened.st_size + line.size() > kMaxBytes) {
        if (folder.rename(name, folder, rotated) != 0)
            return false;
        // Writers waiting for the old file find it is no longer the journal.
        fd.reset(openJournal(folder, name));
        if (fd.get() < 0 || lockExclusive(fd.get()) != 0 || !isCurrent(fd.get(), folder, name, &opened))
            return false;
    }
    // A line a crash tore is ended first, so that it spoils only itself.
    QByteArray out = line;
    if (!endsWithNewline(folder, name, opened.st_size))
        out.prepend('\n');
    const int err = DescriptorWrite::writeAll(fd.get(), out.constData(), out.size());
    if (err != 0)
        qCDebug(lcRepository) << "cannot append to" << name << std::strerror(err);
    return err == 0;
}

} // namespace ovrarepo
