// ovra_powercut_fs: the power-cut simulator, a FUSE file system that serves
// a backing folder from memory (PowerCutTree) and keeps what is not synced
// apart from what is.
//
//   ovra_powercut_fs BACKING MOUNTPOINT READY_FD
//
// Writes one byte to READY_FD once the kernel has mounted it. Setting the
// extended attribute "user.ovra.powercut" on any path of the mount cuts the
// power: the backing folder is replaced by what was synced, and the process
// ends at once, without answering (every later call on the mount fails).
// Setting "user.ovra.failsync" makes every later sync fail with EIO, as a
// failing disk's would (nothing more becomes durable).
// Unmounted cleanly, it writes everything back, as a clean shutdown would.
// Runs in the foreground on one thread, so that every call is whole before
// the next, and a cut falls between two of them.
#define FUSE_USE_VERSION 35

#include "PowerCutTree.h"

#include <fuse.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using powercut::PowerCutTree;
using Ino = PowerCutTree::Ino;
using Kind = PowerCutTree::Kind;

// The whole file system state. The handlers share it without a lock because main runs FUSE with
// -s, on one thread.
PowerCutTree g_tree;
int g_readyFd = -1;
// Set by the failsync attribute and never cleared, so the disk stays broken until the process
// ends.
bool g_syncFails = false;

constexpr char kCutAttribute[] = "user.ovra.powercut";
constexpr char kFailSyncAttribute[] = "user.ovra.failsync";

timespec now()
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// The node of an open file, else of the path.
Ino inoOf(const char* path, fuse_file_info* fi)
{
    // An fh of 0 means no open handle, and resolve() gives 0 for a missing path. Looking at the
    // handle first also matters because nullpath_ok lets FUSE pass a null path for an open file.
    if (fi != nullptr && fi->fh != 0)
        return fi->fh;
    return g_tree.resolve(path);
}

void* fsInit(fuse_conn_info*, fuse_config* cfg)
{
    cfg->use_ino = 1;
    cfg->nullpath_ok = 1;
    // Without this FUSE would rename a file removed while open to a hidden name, and that name
    // would show up in the tree and in what gets saved.
    cfg->hard_remove = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->kernel_cache = 0;
    // The byte tells the process that waits on the descriptor that the mount answers; resetting to
    // -1 marks it as spent.
    if (g_readyFd >= 0) {
        const char ready = 'r';
        (void)!::write(g_readyFd, &ready, 1);
        ::close(g_readyFd);
        g_readyFd = -1;
    }
    return nullptr;
}

// Reached on a clean unmount. Passing false saves the current contents, synced or not, where the
// cut passes true.
void fsDestroy(void*)
{
    std::string why;
    if (!g_tree.save(false, &why))
        std::fprintf(stderr, "ovra_powercut_fs: %s\n", why.c_str());
}

int fsGetattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    const Ino ino = inoOf(path, fi);
    if (ino == 0 || g_tree.node(ino) == nullptr)
        return -ENOENT;
    g_tree.stat(ino, st);
    return 0;
}

int fsAccess(const char* path, int) { return g_tree.resolve(path) != 0 ? 0 : -ENOENT; }

int fsReadlink(const char* path, char* buf, size_t size)
{
    const PowerCutTree::Node* n = g_tree.node(g_tree.resolve(path));
    if (n == nullptr)
        return -ENOENT;
    if (n->kind != Kind::Symlink)
        return -EINVAL;
    if (size == 0)
        return -EINVAL;
    // One byte is kept for the terminator, so a longer target is cut: a 12-byte target in a
    // 10-byte buffer yields 9 bytes and a NUL.
    const size_t len = std::min(size - 1, n->data.size());
    std::memcpy(buf, n->data.data(), len);
    buf[len] = '\0';
    return 0;
}

int fsMkdir(const char* path, mode_t mode) { return g_tree.create(path, Kind::Folder, mode, std::string(), nullptr); }
int fsUnlink(const char* path) { return g_tree.remove(path, false); }
int fsRmdir(const char* path) { return g_tree.remove(path, true); }
int fsSymlink(const char* target, const char* path) { return g_tree.create(path, Kind::Symlink, 0777, target, nullptr); }
int fsRename(const char* from, const char* to, unsigned int flags) { return g_tree.rename(from, to, flags); }
int fsLink(const char*, const char*) { return -EPERM; }

int fsChmod(const char* path, mode_t mode, fuse_file_info* fi)
{
    PowerCutTree::Node* n = g_tree.node(inoOf(path, fi));
    if (n == nullptr)
        return -ENOENT;
    n->attr.mode = mode & 07777;
    n->ctime = now();
    return 0;
}

int fsChown(const char* path, uid_t, gid_t, fuse_file_info* fi) { return g_tree.node(inoOf(path, fi)) != nullptr ? 0 : -ENOENT; }

int fsTruncate(const char* path, off_t size, fuse_file_info* fi)
{
    PowerCutTree::Node* n = g_tree.node(inoOf(path, fi));
    if (n == nullptr)
        return -ENOENT;
    if (n->kind != Kind::File)
        return -EISDIR;
    // The limit is 2^34 bytes, 16 GiB. Contents live in memory, so a size beyond it is refused
    // before the data grows.
    if (size < 0 || size > (off_t(1) << 34))
        return -EFBIG;
    n->data.resize(size_t(size), '\0');
    n->attr.mtime = now();
    return 0;
}

int fsUtimens(const char* path, const timespec tv[2], fuse_file_info* fi)
{
    PowerCutTree::Node* n = g_tree.node(inoOf(path, fi));
    if (n == nullptr)
        return -ENOENT;
    timespec* fields[2] = {&n->attr.atime, &n->attr.mtime};
    for (int i = 0; i < 2; ++i) {
        // A null array sets both times to now; otherwise each is set by itself, and UTIME_OMIT
        // leaves that one as it was.
        if (tv == nullptr || tv[i].tv_nsec == UTIME_NOW)
            *fields[i] = now();
        else if (tv[i].tv_nsec != UTIME_OMIT)
            *fields[i] = tv[i];
    }
    return 0;
}

int fsOpen(const char* path, fuse_file_info* fi)
{
    const Ino ino = g_tree.resolve(path);
    PowerCutTree::Node* n = g_tree.node(ino);
    if (n == nullptr)
        return -ENOENT;
    if (n->kind == Kind::Folder && (fi->flags & O_ACCMODE) != O_RDONLY)
        return -EISDIR;
    if ((fi->flags & O_TRUNC) && n->kind == Kind::File)
        n->data.clear();
    fi->fh = ino;
    // Every read and write comes here: no page of the kernel's cache can
    // hold what a writer on another descriptor has changed since.
    fi->direct_io = 1;
    return 0;
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi)
{
    Ino ino = 0;
    const int err = g_tree.create(path, Kind::File, mode, std::string(), &ino);
    // Without O_EXCL an existing name is opened instead, which also applies O_TRUNC. With O_EXCL
    // the error falls through to the next test and is returned.
    if (err == -EEXIST && !(fi->flags & O_EXCL))
        return fsOpen(path, fi);
    if (err != 0)
        return err;
    fi->fh = ino;
    fi->direct_io = 1;
    return 0;
}

int fsRead(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    const PowerCutTree::Node* n = g_tree.node(inoOf(path, fi));
    if (n == nullptr)
        return -ENOENT;
    if (offset < 0)
        return -EINVAL;
    if (size_t(offset) >= n->data.size())
        return 0;
    // Clips the read at the end: 8 bytes asked at offset 6 of a 10-byte file return 4. At or past
    // the end the answer is 0, which means end of file.
    const size_t len = std::min(size, n->data.size() - size_t(offset));
    std::memcpy(buf, n->data.data() + offset, len);
    return int(len);
}

int fsWrite(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    PowerCutTree::Node* n = g_tree.node(inoOf(path, fi));
    if (n == nullptr)
        return -ENOENT;
    if (offset < 0 || offset + off_t(size) > (off_t(1) << 34))
        return -EFBIG;
    // A write past the end fills the gap with zeros: 3 bytes at offset 10 of a 4-byte file make it
    // 13 long, with bytes 4 to 9 zero.
    if (n->data.size() < size_t(offset) + size)
        n->data.resize(size_t(offset) + size, '\0');
    std::memcpy(&n->data[size_t(offset)], buf, size);
    n->attr.mtime = now();
    return int(size);
}

int fsFallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* fi)
{
    PowerCutTree::Node* n = g_tree.node(inoOf(path, fi));
    if (n == nullptr)
        return -ENOENT;
    if (mode != 0)
        return -EOPNOTSUPP;
    if (offset < 0 || length <= 0 || offset + length > (off_t(1) << 34))
        return -EFBIG;
    if (n->data.size() < size_t(offset + length))
        n->data.resize(size_t(offset + length), '\0');
    return 0;
}

int fsStatfs(const char*, struct statvfs* st)
{
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = 16ULL << 20; // 64 GiB
    // 15 << 20 blocks of 4096 bytes report 60 GiB free. The numbers are fixed and do not follow
    // what is stored.
    st->f_bfree = st->f_bavail = 15ULL << 20;
    st->f_files = st->f_ffree = st->f_favail = 1 << 20;
    st->f_namemax = 255;
    return 0;
}

// Closing a file succeeds without syncing, so data that was only closed is still lost at a cut.
int fsFlush(const char*, fuse_file_info*) { return 0; }
int fsRelease(const char*, fuse_file_info*) { return 0; }

int fsFsync(const char* path, int, fuse_file_info* fi)
{
    const Ino ino = inoOf(path, fi);
    if (g_tree.node(ino) == nullptr)
        return -ENOENT;
    // Returns before the tree's sync, so the data stays unsynced and a later cut drops it.
    if (g_syncFails)
        return -EIO;
    g_tree.sync(ino);
    return 0;
}

// The path is unused, which is why the attribute works on any path of the mount.
int fsSetxattr(const char*, const char* name, const char*, size_t, int)
{
    if (std::strcmp(name, kFailSyncAttribute) == 0) {
        g_syncFails = true;
        return 0;
    }
    if (std::strcmp(name, kCutAttribute) != 0)
        return -ENOTSUP;
    std::string why;
    // Passing true keeps only what was synced. Either way the process leaves through _Exit, since
    // a normal end could run fsDestroy, whose save(false) would write the unsynced data after all.
    // Status 3 tells a failed save from a cut that worked.
    if (!g_tree.save(true, &why)) {
        std::fprintf(stderr, "ovra_powercut_fs: %s\n", why.c_str());
        std::_Exit(3);
    }
    std::_Exit(0);
}

int fsGetxattr(const char*, const char*, char*, size_t) { return -ENODATA; }
int fsListxattr(const char*, char*, size_t) { return 0; }
int fsRemovexattr(const char*, const char*) { return -ENODATA; }

int fsOpendir(const char* path, fuse_file_info* fi)
{
    const Ino ino = g_tree.resolve(path);
    const PowerCutTree::Node* n = g_tree.node(ino);
    if (n == nullptr)
        return -ENOENT;
    if (n->kind != Kind::Folder)
        return -ENOTDIR;
    fi->fh = ino;
    return 0;
}

int fsReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi, fuse_readdir_flags)
{
    const PowerCutTree::Node* n = g_tree.node(inoOf(path, fi));
    if (n == nullptr)
        return -ENOENT;
    // An offset of 0 tells FUSE that the whole list is given in one pass, so the offset argument
    // can be ignored.
    filler(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    filler(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (const auto& e : n->entries)
        filler(buf, e.first.c_str(), nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

int fsReleasedir(const char*, fuse_file_info*) { return 0; }

// Folders sync by the same route, so failsync stops them too.
int fsFsyncdir(const char* path, int, fuse_file_info* fi) { return fsFsync(path, 0, fi); }

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT READY_FD\n", argv[0]);
        return 2;
    }
    g_readyFd = std::atoi(argv[3]);
    std::string why;
    // Loaded before mounting, so a backing folder that cannot be loaded ends with status 2 and the
    // ready byte is never sent.
    if (!g_tree.load(argv[1], &why)) {
        std::fprintf(stderr, "ovra_powercut_fs: %s\n", why.c_str());
        return 2;
    }
    fuse_operations ops{};
    ops.init = fsInit;
    ops.destroy = fsDestroy;
    ops.getattr = fsGetattr;
    ops.access = fsAccess;
    ops.readlink = fsReadlink;
    ops.mkdir = fsMkdir;
    ops.unlink = fsUnlink;
    ops.rmdir = fsRmdir;
    ops.symlink = fsSymlink;
    ops.rename = fsRename;
    ops.link = fsLink;
    ops.chmod = fsChmod;
    ops.chown = fsChown;
    ops.truncate = fsTruncate;
    ops.utimens = fsUtimens;
    ops.open = fsOpen;
    ops.create = fsCreate;
    ops.read = fsRead;
    ops.write = fsWrite;
    ops.fallocate = fsFallocate;
    ops.statfs = fsStatfs;
    ops.flush = fsFlush;
    ops.release = fsRelease;
    ops.fsync = fsFsync;
    ops.setxattr = fsSetxattr;
    ops.getxattr = fsGetxattr;
    ops.listxattr = fsListxattr;
    ops.removexattr = fsRemovexattr;
    ops.opendir = fsOpendir;
    ops.readdir = fsReaddir;
    ops.releasedir = fsReleasedir;
    ops.fsyncdir = fsFsyncdir;
    // BACKING is left out because FUSE knows nothing of it; fuse_main sees only the mount point.
    // The -f option keeps the process in the foreground and -s keeps it to one thread, on which
    // the unlocked g_tree relies.
    std::vector<char*> args = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-s"),
                               const_cast<char*>("-o"), const_cast<char*>("fsname=ovrapowercut,subtype=ovrapowercut")};
    return fuse_main(int(args.size()), args.data(), &ops, nullptr);
}
