// Deleting, identifying and syncing folders on Unix, by descriptors
// (openat, unlinkat), so that no path is followed through a symbolic link
// and no path grows with the depth of the tree.
#include "InstallStepHook.h"
#include "PackageStore.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrarepo {
namespace {

// Deeper than any package the extractor accepts.
constexpr int kMaxDepth = 512;

// Empties the folder open as `fd` (taken over), depth first. The owner's
// read, write and search bits are added first where missing: without them
// its entries can be neither listed nor deleted.
bool emptyFolder(int fd, int depth)
{
    struct stat st {};
    if (depth > kMaxDepth || ::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    if ((st.st_mode & S_IRWXU) != S_IRWXU)
        (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            ok = ok && errno == 0;
            break;
        }
        const char* name = e->d_name;
        if ((name[0] == '.' && name[1] == '\0') || (name[0] == '.' && name[1] == '.' && name[2] == '\0'))
            continue;
        struct stat child {};
        if (::fstatat(::dirfd(dir), name, &child, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(child.st_mode)) {
            int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 && errno == EACCES && ::fchmodat(::dirfd(dir), name, (child.st_mode & 07777) | S_IRWXU, 0) == 0)
                sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || !emptyFolder(sub, depth + 1) || ::unlinkat(::dirfd(dir), name, AT_REMOVEDIR) != 0)
                ok = false;
        } else if (::unlinkat(::dirfd(dir), name, 0) != 0 && errno != ENOENT) {
            ok = false;
        }
        installStep("deleting");
    }
    ::closedir(dir);
    return ok;
}

} // namespace

bool PackageStore::removeTree(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(name.constData()) == 0 || errno == ENOENT;
    int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES && ::chmod(name.constData(), (st.st_mode & 07777) | S_IRWXU) == 0)
        fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool emptied = emptyFolder(fd, 0);
    if (::rmdir(name.constData()) != 0 && errno != ENOENT)
        return false;
    return emptied && ::lstat(name.constData(), &st) != 0 && errno == ENOENT;
}

// The identity pairs device and inode number, so it stays the same when the folder is renamed
// within its filesystem.
QString PackageStore::folderIdentity(const QString& path)
{
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a folder gives an empty identity, like a
    // missing path.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return QString();
    return QStringLiteral("%1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino));
}

void PackageStore::syncFolder(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: neither a failed open nor a failed fsync reaches the caller.
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

} // namespace ovrarepo
