// Folder handles on Unix: *at() calls on folder descriptors; openat2() on
// Linux where the kernel has it (5.6 and later), else a walk one component
// at a time.
#include "DirHandle.h"

#include "DescriptorWrite.h"

#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace ovrarepo {
namespace {

// The one wrapper of our calls that a signal may interrupt: the call again
// after EINTR, whatever it is.
template <class Call>
auto retried(Call call) -> decltype(call())
{
    decltype(call()) r;
    do
        r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

int accessFlags(DirHandle::Access access)
{
#ifdef O_PATH
    if (access == DirHandle::Access::Path)
        return O_PATH;
#else
    (void)access;
#endif
    return O_RDONLY;
}

constexpr int kFolderFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One component: a folder, never a link.
int openComponent(int at, const char* name, int flags)
{
    return retried([&] { return ::openat(at, name, flags | kFolderFlags); });
}

#if defined(__linux__) && defined(SYS_openat2)
// 1: the kernel resolves beneath; 0: it does not (old kernel, or a filter
// that refuses the call); -1: not tried yet.
std::atomic<int> beneathWorks{-1};

// The folder `relative` below `at` in one call, or -1 with errno; ENOSYS
// when the kernel cannot.
int openBeneath(int at, const char* relative, int flags)
{
    if (beneathWorks.load(std::memory_order_relaxed) == 0) {
        errno = ENOSYS;
        return -1;
    }
    open_how how {};
    how.flags = static_cast<quint64>(flags | kFolderFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(retried([&] { return ::syscall(SYS_openat2, at, relative, &how, sizeof how); }));
    if (fd < 0 && (errno == ENOSYS || errno == E2BIG || errno == EPERM)) {
        // EPERM: a seccomp filter; E2BIG: a kernel that knows a smaller how.
        if (beneathWorks.load(std::memory_order_relaxed) != 1)
            beneathWorks.store(0, std::memory_order_relaxed);
        errno = ENOSYS;
        return -1;
    }
    if (fd >= 0)
        beneathWorks.store(1, std::memory_order_relaxed);
    return fd;
}
#else
int openBeneath(int, const char*, int)
{
    errno = ENOSYS;
    return -1;
}
#endif

bool isPlainComponent(const QByteArray& part) { return !part.isEmpty() && part != "." && part != ".." && !part.contains('/'); }

} // namespace

DirHandle DirHandle::open(const QByteArray& path, Access access, int* err, bool followLink)
{
    const int flags = accessFlags(access) | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    const int fd = retried([&] { return ::open(path.constData(), flags); });
    *err = fd < 0 ? errno : 0;
    return DirHandle(fd);
}

DirHandle DirHandle::folder(const QByteArray& relative, Access access, int* err, bool create, mode_t mode, bool* made,
                            int* reached) const
{
    if (made != nullptr)
        *made = false;
    if (reached != nullptr)
        *reached = 0;
    const QList<QByteArray> parts = relative.split('/');
    for (const QByteArray& part : parts) {
        if (!isPlainComponent(part)) {
            *err = EINVAL;
            return DirHandle();
        }
    }
    if (!isOpen()) {
        *err = EBADF;
        return DirHandle();
    }
    const int flags = accessFlags(access);
    // One call, when the kernel has it and all is there; a failure is then
    // walked again, to create what is missing or to tell where it failed.
    const int direct = openBeneath(fd(), relative.constData(), flags);
    if (direct >= 0) {
        if (reached != nullptr)
            *reached = parts.size();
        *err = 0;
        return DirHandle(direct);
    }
    // Each step from the folder before it; the intermediate ones need no
    // more than to be passed through.
    OwnedFd current(::dup(fd()));
    if (current.get() < 0) {
        *err = errno;
        return DirHandle();
    }
    for (int i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const int stepFlags = last ? flags : accessFlags(Access::Path);
        const char* name = parts[i].constData();
        int next = openComponent(current.get(), name, stepFlags);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.get(), name, mode) == 0) {
                if (made != nullptr)
                    *made = true;
            } else if (errno != EEXIST) {
                *err = errno;
                return DirHandle();
            }
            next = openComponent(current.get(), name, stepFlags);
        }
        if (next < 0) {
            *err = errno;
            // A link opened as a path is "not a folder": told as the link it is.
            if (*err == ENOTDIR || *err == ELOOP) {
                struct stat st {};
                const bool link = ::fstatat(current.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
                *err = link ? ELOOP : ENOTDIR;
            }
            return DirHandle();
        }
        current.reset(next);
        if (reached != nullptr)
            *reached = i + 1;
    }
    *err = 0;
    return DirHandle(current.release());
}

DirHandle::Kind DirHandle::kindOf(const QByteArray& name, struct stat* out) const
{
    struct stat st {};
    if (::fstatat(fd(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Kind::Absent;
    if (out != nullptr)
        *out = st;
    if (S_ISLNK(st.st_mode))
        return Kind::Symlink;
    if (S_ISDIR(st.st_mode))
        return Kind::Folder;
    return S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
}

int DirHandle::openFile(const QByteArray& name, int flags, mode_t mode, int* err) const
{
    const int f = retried([&] { return ::openat(fd(), name.constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode); });
    *err = f < 0 ? errno : 0;
    return f;
}

QByteArray DirHandle::readFile(const QByteArray& name, qint64 maxBytes, int* err) const
{
    const OwnedFd f(openFile(name, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0, err));
    if (f.get() < 0)
        return QByteArray();
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = EINVAL;
        return QByteArray();
    }
    if (st.st_size > maxBytes) {
        *err = EFBIG;
        return QByteArray();
    }
    QByteArray bytes(static_cast<int>(st.st_size), Qt::Uninitialized);
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = retried([&] { return ::read(f.get(), bytes.data() + done, size_t(bytes.size() - done)); });
        if (n < 0) {
            *err = errno;
            return QByteArray();
        }
        if (n == 0)
            break;
        done += n;
    }
    bytes.truncate(static_cast<int>(done));
    *err = 0;
    return bytes;
}

int DirHandle::writeFileAtomically(const QByteArray& name, const QByteArray& bytes, mode_t mode, bool durable) const
{
    // Beside it, under a name no reader takes for it.
    const QByteArray temporary = freeName('.' + name + ".new.");
    int err = 0;
    OwnedFd f(openFile(temporary, O_WRONLY | O_CREAT | O_EXCL, mode, &err));
    if (f.get() < 0)
        return err;
    err = DescriptorWrite::writeAll(f.get(), bytes.constData(), bytes.size());
    if (err == 0 && retried([&] { return ::fsync(f.get()); }) != 0)
        err = errno;
    // Some file systems report a failed write only at the close.
    if (::close(f.release()) != 0 && err == 0 && errno != EINTR)
        err = errno;
    if (err == 0 && ::renameat(fd(), temporary.constData(), fd(), name.constData()) != 0)
        err = errno;
    if (err != 0) {
        (void)::unlinkat(fd(), temporary.constData(), 0);
        return err;
    }
    return durable ? sync() : 0;
}

int DirHandle::rename(const QByteArray& name, const DirHandle& to, const QByteArray& toName, bool noReplace) const
{
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (noReplace) {
        if (::renameat2(fd(), name.constData(), to.fd(), toName.constData(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EINVAL && errno != ENOSYS)
            return errno;
        // A file system without the flag: checked here, the moment between
        // left to the lock the caller holds.
    }
#endif
    if (noReplace && to.kindOf(toName) != Kind::Absent)
        return EEXIST;
    return ::renameat(fd(), name.constData(), to.fd(), toName.constData()) == 0 ? 0 : errno;
}

int DirHandle::exchange(const QByteArray& name, const DirHandle& other, const QByteArray& otherName) const
{
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    return ::renameat2(fd(), name.constData(), other.fd(), otherName.constData(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
    (void)name;
    (void)other;
    (void)otherName;
    return ENOSYS;
#endif
}

int DirHandle::removeFile(const QByteArray& name) const { return ::unlinkat(fd(), name.constData(), 0) == 0 ? 0 : errno; }

int DirHandle::makeFolder(const QByteArray& name, mode_t mode) const
{
    return ::mkdirat(fd(), name.constData(), mode) == 0 ? 0 : errno;
}

QByteArray DirHandle::freeName(const QByteArray& prefix) const
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray name;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = prefix;
        for (int i = 0; i < 6; ++i)
            name.append(kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))]);
        if (kindOf(name) == Kind::Absent)
            return name;
    }
    return name; // the rename that takes it says EEXIST
}

int DirHandle::makeUniqueFolder(const QByteArray& prefix, mode_t mode, QByteArray* name) const
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = freeName(prefix);
        const int err = makeFolder(*name, mode);
        if (err != EEXIST)
            return err;
    }
    return EEXIST;
}

void DirHandle::makeWritable(const QByteArray& name) const
{
    struct stat st {};
    if (kindOf(name, &st) == Kind::Folder && (st.st_mode & S_IWUSR) == 0)
        (void)setMode(name, (st.st_mode & 07777) | S_IWUSR);
}

int DirHandle::setMode(const QByteArray& name, mode_t mode) const
{
    // fchmodat() follows a link whatever it is told; the folder itself is
    // opened without following one and changed through its descriptor.
    int err = 0;
    const OwnedFd f(openFile(name, O_RDONLY | O_DIRECTORY, 0, &err));
    if (f.get() < 0)
        return err;
    return ::fchmod(f.get(), mode) == 0 ? 0 : errno;
}

QList<QByteArray> DirHandle::entries(int* err) const
{
    QList<QByteArray> out;
    const int listFd = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (d == nullptr) {
        *err = errno;
        if (listFd >= 0)
            ::close(listFd);
        return out;
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            *err = errno;
            break;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.append(QByteArray(e->d_name));
    }
    ::closedir(d);
    return out;
}

int DirHandle::status(struct stat* st) const { return ::fstat(fd(), st) == 0 ? 0 : errno; }

int DirHandle::sync() const { return retried([&] { return ::fsync(fd()); }) == 0 ? 0 : errno; }

} // namespace ovrarepo
