// Syncing on Unix: syncfs() (Linux) or a walk with fdatasync() and fsync(),
// every name resolved from its folder's descriptor, no symlink followed.
#include "InstallSync.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace ovrarepo {
namespace {

// Bounds the recursion and the descriptors held open along it. The top folder is depth 0, so depth
// 256 is still entered and 257 is not: syncBelow() then fails, while countFiles() just stops
// descending.
constexpr int kMaxDepth = 256;
// With O_NOFOLLOW, a folder replaced by a link after it was listed fails to open instead of
// leading the walk elsewhere.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

RepositoryResult syncFailure(const QString& what, int err)
{
    return RepositoryResult::failure(RepositoryError::WriteFailed,
                                     QStringLiteral("The disk did not take %1: %2.").arg(what, QString::fromLocal8Bit(std::strerror(err))));
}

// fdatasync() of every regular file below the open folder `fd`, fsync() of
// every folder, the folder itself last; 0 or the errno, *where the path.
int syncBelow(int fd, const QByteArray& path, int depth, QByteArray* where)
{
    if (depth > kMaxDepth) {
        *where = path;
        return ELOOP;
    }
    const int listFd = ::dup(fd);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (d == nullptr) {
        if (listFd >= 0)
            ::close(listFd);
        *where = path;
        return errno;
    }
    // Names are collected first so that the listing is closed before the recursion, leaving fewer
    // descriptors open at each level.
    std::vector<QByteArray> files, folders;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0)
            continue;
        // Some file systems do not fill in d_type, and the type must then be looked up.
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            // DT_LNK stands here for whatever is neither folder nor regular file. Such entries are
            // skipped: they have no contents to sync, and opening a pipe could block.
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR)
            folders.emplace_back(n);
        else if (type == DT_REG)
            files.emplace_back(n);
    }
    ::closedir(d);
    for (const QByteArray& name : files) {
        const int f = ::openat(fd, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (f < 0 || ::fdatasync(f) != 0) {
            // Saved before close(), which may overwrite errno.
            const int err = errno;
            if (f >= 0)
                ::close(f);
            *where = path + '/' + name;
            return err;
        }
        ::close(f);
    }
    for (const QByteArray& name : folders) {
        const int sub = ::openat(fd, name.constData(), kOpenFolder);
        if (sub < 0) {
            *where = path + '/' + name;
            return errno;
        }
        // The call that fails sets *where, so the levels above pass the error up without touching
        // the path.
        const int err = syncBelow(sub, path + '/' + name, depth + 1, where);
        ::close(sub);
        if (err != 0)
            return err;
    }
    if (::fsync(fd) != 0) {
        *where = path;
        return errno;
    }
    return 0;
}

// Counts the regular files below the open folder `fd`, up to `limit`.
void countFiles(int fd, int depth, int limit, int* files)
{
    // Too deep or unreadable is no error here, because the count only chooses a sync method.
    const int listFd = depth <= kMaxDepth ? ::dup(fd) : -1;
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (d == nullptr) {
        if (listFd >= 0)
            ::close(listFd);
        return;
    }
    // The counter is shared by all levels, so reaching the limit deep in the tree ends the loops
    // above it too.
    while (*files < limit) {
        const dirent* e = ::readdir(d);
        if (e == nullptr)
            break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            type = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_REG) {
            ++*files;
        } else if (type == DT_DIR) {
            const int sub = ::openat(fd, e->d_name, kOpenFolder);
            if (sub >= 0) {
                countFiles(sub, depth + 1, limit, files);
                ::close(sub);
            }
        }
    }
    ::closedir(d);
}

} // namespace

Durability InstallSync::resolve(Durability mode, const QString& root)
{
    // An explicit mode is returned as it is, without looking at the file system.
    if (mode != Durability::Auto)
        return mode;
#ifdef __linux__
    struct statfs st {};
    if (::statfs(QFile::encodeName(root).constData(), &st) == 0) {
        // The Btrfs and F2FS numbers do not fit a signed 32-bit word. Where f_type is one, it
        // would be negative, and the cast makes it match the constants.
        switch (static_cast<unsigned long>(st.f_type)) {
        case EXT4_SUPER_MAGIC: // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            // Auto stays undecided here; syncTree() settles it once it can count the files.
            return Durability::Auto;
        default:
            break;
        }
    }
#else
    Q_UNUSED(root);
#endif
    // Also reached when statfs() fails: an unknown file system is treated as one whose syncfs()
    // cannot be relied on.
    return Durability::EachFile;
}

void InstallSync::startWriteback(int fd, qint64 offset, qint64 length)
{
#ifdef __linux__
    (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(fd);
    Q_UNUSED(offset);
    Q_UNUSED(length);
#endif
}

RepositoryResult InstallSync::syncTree(const DirHandle& dir, const QString& shown, const QString& root, Durability mode)
{
    if (!dir.isOpen())
        return syncFailure(shown, EBADF);
    // The file system is not checked again, so an Auto passed in must have come from resolve().
    if (mode == Durability::Auto) {
        int files = 0;
        // Counting one past the maximum is enough to decide: 1000 files give EachFile, while 1001
        // give WholeFileSystem, and a larger tree is not counted further.
        countFiles(dir.fd(), 0, kEachFileMax + 1, &files);
        mode = files > kEachFileMax ? Durability::WholeFileSystem : Durability::EachFile;
    }
    switch (mode) {
    case Durability::Off:
        return RepositoryResult::success();
#ifdef __linux__
    case Durability::WholeFileSystem: {
        // The file system the folder is on, wherever it was reached from.
        const int r = ::syncfs(dir.fd());
        return r == 0 ? RepositoryResult::success() : syncFailure(QStringLiteral("the files below %1").arg(root), errno);
    }
#endif
    // Takes EachFile and, outside Linux, WholeFileSystem as well, since that case is not compiled
    // there.
    default: {
        QByteArray where;
        // `shown` only builds the path for a failure message; the walk itself starts from the
        // descriptor.
        const int err = syncBelow(dir.fd(), QFile::encodeName(shown), 0, &where);
        return err == 0 ? RepositoryResult::success() : syncFailure(QFile::decodeName(where), err);
    }
    }
}

RepositoryResult InstallSync::syncFolder(const DirHandle& dir, const QString& shown, Durability mode)
{
    // Tested before the handle, so with Off even a folder that is not open succeeds.
    if (mode == Durability::Off)
        return RepositoryResult::success();
    // The other modes all come down to one fsync() of this folder, without descending.
    const int err = dir.isOpen() ? dir.sync() : EBADF;
    return err == 0 ? RepositoryResult::success() : syncFailure(shown, err);
}

} // namespace ovrarepo
