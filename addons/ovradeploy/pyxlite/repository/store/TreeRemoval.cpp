// By descriptors (openat, unlinkat): no path is followed through a symbolic
// link and none grows with the depth of the tree.
#include "TreeRemoval.h"

#include "InstallStepHook.h"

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

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Empties the folder open as `fd` (taken over), depth first, staying on
// `device`. True when it is empty.
bool emptyFolder(int fd, dev_t device, int depth)
{
    struct stat st {};
    if (depth > kMaxDepth || ::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    // Without these its entries can be neither listed nor deleted.
    if ((st.st_mode & S_IRWXU) != S_IRWXU)
        (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    const int at = ::dirfd(dir);
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            ok = ok && errno == 0;
            break;
        }
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        struct stat child {};
        if (::fstatat(at, name, &child, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(child.st_mode)) {
            if (child.st_dev != device) {
                ok = false; // a mount below: not ours to empty
                continue;
            }
            int sub = ::openat(at, name, kOpenFolder);
            if (sub < 0 && errno == EACCES && ::fchmodat(at, name, (child.st_mode & 07777) | S_IRWXU, 0) == 0)
                sub = ::openat(at, name, kOpenFolder);
            if (sub < 0 || !emptyFolder(sub, device, depth + 1) || ::unlinkat(at, name, AT_REMOVEDIR) != 0)
                ok = false;
        } else if (::unlinkat(at, name, 0) != 0 && errno != ENOENT) {
            ok = false;
        }
        installStep("deleting");
    }
    ::closedir(dir);
    return ok;
}

} // namespace

bool TreeRemoval::remove(const QByteArray& path)
{
    // The folder it is in as the caller named it (links there followed).
    const int slash = path.lastIndexOf('/');
    int err = 0;
    const DirHandle parent = DirHandle::open(slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash),
                                             DirHandle::Access::Path, &err);
    if (!parent.isOpen())
        return err == ENOENT;
    return removeAt(parent, path.mid(slash + 1));
}

bool TreeRemoval::removeAt(const DirHandle& parent, const QByteArray& name)
{
    const int at = parent.fd();
    const char* leaf = name.constData();
    struct stat st {};
    if (::fstatat(at, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(at, leaf, 0) == 0 || errno == ENOENT;
    int fd = ::openat(at, leaf, kOpenFolder);
    if (fd < 0 && errno == EACCES && ::fchmodat(at, leaf, (st.st_mode & 07777) | S_IRWXU, 0) == 0)
        fd = ::openat(at, leaf, kOpenFolder);
    if (fd >= 0 && emptyFolder(fd, st.st_dev, 0))
        (void)::unlinkat(at, leaf, AT_REMOVEDIR);
    return ::fstatat(at, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool TreeRemoval::remove(const QString& path) { return remove(QFile::encodeName(path)); }

} // namespace ovrarepo
