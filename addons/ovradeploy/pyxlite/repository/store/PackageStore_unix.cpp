// Folder identity, what is at a path, and whether a folder takes entries, on Unix.
#include "PackageStore.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrarepo {

QString PackageStore::folderIdentity(const DirHandle& dir, const QByteArray& name)
{
    // folderIdentity() gives the inode number as decimal text, or nothing when the name is not a
    // folder. A rename within one file system keeps the inode, so a folder moved that way keeps
    // its identity.
    struct stat st {};
    if (dir.kindOf(name, &st) != DirHandle::Kind::Folder)
        return QString();
    return QString::number(quint64(st.st_ino));
}

PackageStore::Kind PackageStore::kindOf(const QString& path)
{
    struct stat st {};
    // lstat looks at the entry itself, so a dangling link is a Symlink here, not Absent.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return Kind::Absent;
    if (S_ISLNK(st.st_mode))
        return Kind::Symlink;
    return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

QString PackageStore::whyNotWritable(const QString& dir)
{
    QString at = dir;
    struct stat st {};
    // Climbs to the nearest ancestor that stat can reach: for /a/b/c with only /a there, it tries
    // /a/b, then /a.
    while (!at.isEmpty() && ::stat(QFile::encodeName(at).constData(), &st) != 0) {
        const int slash = at.lastIndexOf(QLatin1Char('/'));
        at = slash > 0 ? at.left(slash) : (slash == 0 && at.size() > 1 ? QStringLiteral("/") : QString());
    }
    if (at.isEmpty())
        return QString();
    // AT_EACCESS checks the effective user, the one the kernel uses when files are created.
    if (::faccessat(AT_FDCWD, QFile::encodeName(at).constData(), W_OK, AT_EACCESS) == 0)
        return QString();
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace ovrarepo
