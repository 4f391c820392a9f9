// Mounts a FUSE file system with nothing in it and lets a test block its stat calls. The
// constructor mounts it and starts the loop thread; a stat of the root runs getattrFs there, which
// finds the HeldMount through the FUSE private data and passes through enterQuery. One mutex and
// one condition variable carry both signals between that thread and the test: a query has begun to
// wait, and the hold has ended.
#define FUSE_USE_VERSION 35
#include "HeldMount.h"

#include <fuse.h>

#include <QFile>
#include <QProcess>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovratest {
namespace {

HeldMount* owner()
{
    return static_cast<HeldMount*>(fuse_get_context()->private_data);
}

void* initFs(struct fuse_conn_info*, struct fuse_config* config)
{
    // No cached attributes: every stat reaches getattr.
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

int getattrFs(const char* path, struct stat* info, struct fuse_file_info*)
{
    // Only the root exists. Other names fail at once, without passing the hold.
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    owner()->enterQuery();
    std::memset(info, 0, sizeof *info);
    info->st_mode = S_IFDIR | 0755;
    info->st_nlink = 2;
    info->st_uid = getuid();
    info->st_gid = getgid();
    return 0;
}

int readdirFs(const char*, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags)
{
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

} // namespace

HeldMount::HeldMount(const QString& folder)
{
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        whyNot_ = QStringLiteral("/dev/fuse: ") + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    static struct fuse_operations operations;
    operations.init = initFs;
    operations.getattr = getattrFs;
    operations.readdir = readdirFs;
    char name[] = "ovra_held_mount";
    char* argv[] = {name, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(1, argv);
    // Passing this as private data is what lets the callbacks reach the object through owner().
    struct fuse* fs = fuse_new(&args, &operations, sizeof operations, this);
    // fuse_new may have copied the arguments into blocks of its own.
    fuse_opt_free_args(&args);
    if (!fs) {
        whyNot_ = QStringLiteral("fuse_new failed");
        return;
    }
    where_ = QFile::encodeName(folder);
    if (fuse_mount(fs, where_.constData()) != 0) {
        fuse_destroy(fs);
        whyNot_ = QStringLiteral("cannot mount a FUSE file system on ") + folder;
        return;
    }
    // Set only once the mount has succeeded, so mounted() and the destructor treat every earlier
    // return as no mount.
    fuse_ = fs;
    // One thread: a held query holds the file system, as a hung server would.
    loop_ = std::thread([fs] { fuse_loop(fs); });
}

HeldMount::~HeldMount()
{
    if (!fuse_)
        return;
    // A query still held would keep the loop thread inside enterQuery, and the join below would
    // never return.
    release();
    fuse_exit(fuse_);
    // Detaching the mount ends the loop's read of the device with ENODEV;
    // fuse_unmount would close the descriptor under that read instead.
    if (::umount2(where_.constData(), MNT_DETACH) != 0)
        (void)QProcess::execute(QStringLiteral("fusermount3"),
                                {QStringLiteral("-u"), QStringLiteral("-z"), QFile::decodeName(where_)});
    loop_.join();
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
}

void HeldMount::hold()
{
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
}

void HeldMount::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    changed_.notify_all();
}

bool HeldMount::waitForHeldQuery(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return waiting_ > 0; });
}

void HeldMount::enterQuery()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!holding_)
        return;
    // Counted before the wait and announced on the same condition variable, so waitForHeldQuery
    // wakes as soon as a query is truly stuck. The wait gives up the mutex, which lets release()
    // take it.
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_; });
    --waiting_;
}

} // namespace ovratest
