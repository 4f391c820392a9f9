/*
 * Writes an archive's entries below root_ with system calls that take a folder descriptor and one
 * name component. parentOf() turns an entry's name into that pair, the entry is created there, and
 * if the name is taken, clear() makes room and the creation is tried once more. A regular file
 * spans several calls: beginFile() sets file_ and its size and offset state, write() fills it,
 * endFile() completes and closes it. Folder times are only collected on the way, since later
 * entries would change them, and finish() sets them last. Descriptors from parentOf() are borrowed
 * from root_ or open_.
 */
#include "FolderWriter.h"

#include "DescriptorWrite.h"
#include "InstallSync.h"

#include <QList>

#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrarepo {
namespace {

// Takes -1 as "no file". The result of close is dropped because the destructor, its caller, has
// nobody to report it to.
void closeQuietly(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// Folder modes as libarchive gives them without ARCHIVE_EXTRACT_PERM: the
// owner can always write inside; no set-id or sticky bit.
mode_t folderMode(mode_t mode) { return (mode | 0700) & 0775; }

} // namespace

bool FolderWriter::available() { return true; }

FolderWriter::FolderWriter(const QByteArray& folder, bool startWriteback) : startWriteback_(startWriteback)
{
    // The errno is not kept: a folder that did not open leaves root_ closed, and the first entry
    // then fails with EBADF in parentOf() or makeHardlink().
    int err = 0;
    root_ = DirHandle::open(folder, DirHandle::Access::Path, &err, false);
}

FolderWriter::FolderWriter(DirHandle folder, bool startWriteback) : root_(std::move(folder)), startWriteback_(startWriteback) {}

// A file is still open here only when endFile() did not run for it; it is closed without its
// declared size or times being applied.
FolderWriter::~FolderWriter() { closeQuietly(file_); }

// Handle and name are reset together, since parentOf() takes the pair as its cache. The next entry
// in a subfolder is then resolved from root_ again.
void FolderWriter::forgetOpenFolder()
{
    open_ = DirHandle();
    openName_.clear();
}

FolderWriter::Times FolderWriter::timesOf(archive_entry* entry)
{
    Times t;
    // Only the modification time decides whether times are applied; an access time given alone is
    // read below but not used.
    t.set = archive_entry_mtime_is_set(entry) != 0;
    t.mtime = archive_entry_mtime(entry);
    t.mtimeNsec = archive_entry_mtime_nsec(entry);
    if (archive_entry_atime_is_set(entry)) {
        t.atime = archive_entry_atime(entry);
        t.atimeNsec = archive_entry_atime_nsec(entry);
    } else {
        // With UTIME_NOW in the nanoseconds the kernel ignores the seconds, so atime can stay 0.
        t.atimeNsec = UTIME_NOW;
    }
    return t;
}

RepositoryResult FolderWriter::failure(int err, const QString& shown, const char* doing) const
{
    QString detail = QStringLiteral("%1: %2").arg(QLatin1String(doing), QString::fromLocal8Bit(std::strerror(err)));
    // Through a symlink (ELOOP) or a file (ENOTDIR).
    if (err == ELOOP || err == ENOTDIR)
        detail = QStringLiteral("it lies below a symlink or a file; ") + detail;
    return writeFailure(err, shown, detail);
}

RepositoryResult FolderWriter::parentOf(const QByteArray& name, const QString& shown, int* parent, QByteArray* leaf)
{
    // For "lib/a/b.txt" the slash is at 5: the leaf is "b.txt" and the folder "lib/a". For "b.txt"
    // it is -1, so the leaf is the whole name and the parent is root_ itself.
    const int slash = name.lastIndexOf('/');
    *leaf = name.mid(slash + 1);
    *parent = -1;
    if (!root_.isOpen())
        return failure(EBADF, shown, "opening its folder");
    if (slash < 0) {
        *parent = root_.fd();
        return RepositoryResult::success();
    }
    const QByteArray folder = name.left(slash);
    if (open_.isOpen() && folder == openName_) {
        *parent = open_.fd();
        return RepositoryResult::success();
    }
    // Dropped before the new folder is opened, so that a failed open cannot leave the old name
    // beside a closed or different handle. openName_ is set again only once the open has
    // succeeded.
    forgetOpenFolder();
    // Folders the archive implies without naming them first are made.
    int err = 0;
    open_ = root_.folder(folder, DirHandle::Access::Path, &err, true, 0755);
    if (!open_.isOpen())
        return failure(err, shown, "opening its folder");
    openName_ = folder;
    *parent = open_.fd();
    return RepositoryResult::success();
}

// Returns 0 when the caller may go on, else an errno. With keepFolder, 0 together with *wasFolder
// means that the folder still stands and must not be created again.
int FolderWriter::clear(int parent, const QByteArray& leaf, bool keepFolder, bool* wasFolder)
{
    struct stat st {};
    *wasFolder = false;
    // The link itself is examined, so a symlink to a folder counts as a symlink and is unlinked,
    // leaving its target alone. A name that is already gone is as good as cleared.
    if (::fstatat(parent, leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) {
        *wasFolder = true;
        if (keepFolder)
            return 0;
        // Only an empty folder gives way to a file.
        if (::unlinkat(parent, leaf.constData(), AT_REMOVEDIR) != 0)
            return errno;
    } else if (::unlinkat(parent, leaf.constData(), 0) != 0) {
        return errno;
    }
    // What was removed may have been the folder kept open, or lain above
    // it, unless the open folder is the one it was removed from: that one
    // stays, and the caller goes on using it.
    if (parent != open_.fd())
        forgetOpenFolder();
    return 0;
}

RepositoryResult FolderWriter::makeFolder(const QByteArray& name, archive_entry* entry, const QString& shown)
{
    int parent = -1;
    QByteArray leaf;
    const RepositoryResult opened = parentOf(name, shown, &parent, &leaf);
    if (!opened.ok())
        return opened;
    const mode_t mode = folderMode(archive_entry_perm(entry));
    if (::mkdirat(parent, leaf.constData(), mode) != 0) {
        if (errno != EEXIST)
            return failure(errno, shown, "creating it");
        // A folder already there keeps its contents and its mode; only a file or symlink is
        // removed and a folder made in its place.
        bool wasFolder = false;
        if (const int err = clear(parent, leaf, true, &wasFolder))
            return failure(err, shown, "replacing what stood there");
        if (!wasFolder && ::mkdirat(parent, leaf.constData(), mode) != 0)
            return failure(errno, shown, "creating it");
    }
    const Times times = timesOf(entry);
    if (times.set) {
        // Counted before the entry is stored, so folders_ never holds more name bytes than the
        // limit. A folder given twice counts twice, as it is stored twice.
        folderNameBytes_ += name.size();
        if (folderNameBytes_ > kMaxFolderNameBytes)
            return RepositoryResult::failure(RepositoryError::UnsafeArchive,
                                             QStringLiteral("The archive was refused: the names of its folders take more than %1 bytes.")
                                                 .arg(kMaxFolderNameBytes));
        folders_.push_back({name, times});
    }
    return RepositoryResult::success();
}

RepositoryResult FolderWriter::beginFile(const QByteArray& name, archive_entry* entry, const QString& shown)
{
    int parent = -1;
    QByteArray leaf;
    const RepositoryResult opened = parentOf(name, shown, &parent, &leaf);
    if (!opened.ok())
        return opened;
    // The umask applies, as for any file the process creates.
    const mode_t mode = archive_entry_perm(entry) & 0777;
    // O_EXCL makes an existing name fail with EEXIST instead of opening it. Writing into the old
    // file would also change every other hard link to it; replacing it through clear() gives the
    // name a new file.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, leaf.constData(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
        // A name given again: the later entry is the one kept.
        bool wasFolder = false;
        if (const int err = clear(parent, leaf, false, &wasFolder))
            return failure(err, shown, "replacing what stood there");
        fd = ::openat(parent, leaf.constData(), flags, mode);
    }
    if (fd < 0)
        return failure(errno, shown, "creating it");
    // The previous file must have been ended by now: file_ is overwritten here without being
    // closed.
    file_ = fd;
    fileShown_ = shown;
    // -1 turns off both the limit in write() and the extension to full size in endFile().
    fileSize_ = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    fileEnd_ = 0;
    writtenBack_ = 0;
    fileTimes_ = timesOf(entry);
    return RepositoryResult::success();
}

RepositoryResult FolderWriter::makeSymlink(const QByteArray& name, const QByteArray& target, archive_entry* entry,
                                          const QString& shown)
{
    int parent = -1;
    QByteArray leaf;
    const RepositoryResult opened = parentOf(name, shown, &parent, &leaf);
    if (!opened.ok())
        return opened;
    // The target is stored as plain text and is not resolved here, so it need not exist yet.
    if (::symlinkat(target.constData(), parent, leaf.constData()) != 0) {
        if (errno != EEXIST)
            return failure(errno, shown, "creating it");
        bool wasFolder = false;
        if (const int err = clear(parent, leaf, false, &wasFolder))
            return failure(err, shown, "replacing what stood there");
        if (::symlinkat(target.constData(), parent, leaf.constData()) != 0)
            return failure(errno, shown, "creating it");
    }
    const Times t = timesOf(entry);
    if (t.set) {
        // The call takes the access time first, then the modification time. AT_SYMLINK_NOFOLLOW
        // below puts them on the link and not on the file it points to.
        const struct timespec times[2] = {{time_t(t.atime), long(t.atimeNsec)}, {time_t(t.mtime), long(t.mtimeNsec)}};
        if (::utimensat(parent, leaf.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return failure(errno, shown, "setting its times");
    }
    return RepositoryResult::success();
}

RepositoryResult FolderWriter::makeHardlink(const QByteArray& name, const QByteArray& target, const QString& shown)
{
    if (!root_.isOpen() || target.isEmpty())
        return failure(EBADF, shown, "finding its target");
    // The target's folder, reached as every other name is.
    const int slash = target.lastIndexOf('/');
    // A handle of its own and not open_, because parentOf() below may replace open_ and so close
    // the descriptor that linkat() still needs.
    DirHandle targetFolder;
    if (slash >= 0) {
        int err = 0;
        targetFolder = root_.folder(target.left(slash), DirHandle::Access::Path, &err);
        if (!targetFolder.isOpen())
            return failure(err, shown, "finding its target");
    }
    const int from = slash >= 0 ? targetFolder.fd() : root_.fd();
    const QByteArray targetLeaf = target.mid(slash + 1);
    int parent = -1;
    QByteArray leaf;
    const RepositoryResult opened = parentOf(name, shown, &parent, &leaf);
    if (!opened.ok())
        return opened;
    // Without AT_SYMLINK_FOLLOW, a target that is a symlink is linked itself, not what it points
    // to.
    if (::linkat(from, targetLeaf.constData(), parent, leaf.constData(), 0) != 0) {
        if (errno != EEXIST)
            return failure(errno, shown, "creating it");
        bool wasFolder = false;
        if (const int err = clear(parent, leaf, false, &wasFolder))
            return failure(err, shown, "replacing what stood there");
        if (::linkat(from, targetLeaf.constData(), parent, leaf.constData(), 0) != 0)
            return failure(errno, shown, "creating it");
    }
    return RepositoryResult::success();
}

RepositoryResult FolderWriter::write(const char* data, size_t size, qint64 offset)
{
    if (file_ < 0)
        return RepositoryResult::failure(RepositoryError::UnsafeArchive, QStringLiteral("The archive was refused: data outside a file."));
    // With a declared size of 10, a block of 3 bytes at offset 8 ends at 11 and is refused before
    // anything is written; at offset 7 it ends at 10 and fits.
    const qint64 end = offset + static_cast<qint64>(size);
    if (offset < 0 || (fileSize_ >= 0 && end > fileSize_))
        return RepositoryResult::failure(RepositoryError::UnsafeArchive,
                                         QStringLiteral("The archive was refused: %1 holds more data than its size.").arg(fileShown_));
    if (const int err = DescriptorWrite::writeAllAt(file_, offset, data, static_cast<qint64>(size)))
        return failure(err, fileShown_, "writing its data");
    // A block may lie before the end reached so far, so the end only ever grows. Gaps between
    // blocks stay holes.
    fileEnd_ = std::max(fileEnd_, end);
    // The disk writes a large file while the rest arrives, instead of all of
    // it at the sync before the commit.
    if (startWriteback_ && fileEnd_ - writtenBack_ >= InstallSync::kWritebackStep) {
        // Covers what was added since the last start, so successive ranges do not overlap.
        InstallSync::startWriteback(file_, writtenBack_, fileEnd_ - writtenBack_);
        writtenBack_ = fileEnd_;
    }
    return RepositoryResult::success();
}

RepositoryResult FolderWriter::endFile()
{
    // file_ is given up first, so that whatever fails below, the descriptor is closed once here
    // and not again by the destructor. Without an open file the call does nothing and succeeds.
    const int fd = file_;
    file_ = -1;
    if (fd < 0)
        return RepositoryResult::success();
    // Holds the first failure: it skips the steps that follow, but the close still runs.
    int err = 0;
    // A file that ends in a hole has its full size.
    if (fileSize_ > fileEnd_ && ::ftruncate(fd, fileSize_) != 0)
        err = errno;
    // Set after the data and the ftruncate, as both would move the modification time to now.
    if (err == 0 && fileTimes_.set) {
        const Times& t = fileTimes_;
        const struct timespec times[2] = {{time_t(t.atime), long(t.atimeNsec)}, {time_t(t.mtime), long(t.mtimeNsec)}};
        if (::futimens(fd, times) != 0)
            err = errno;
    }
    // A small file's writeback is left to the sync: a call each costs more
    // than it saves.
    if (err == 0 && startWriteback_ && fileEnd_ >= InstallSync::kWritebackMinBytes)
        InstallSync::startWriteback(fd, writtenBack_, 0);
    // Some file systems report a failed write only here.
    if (::close(fd) != 0 && err == 0 && errno != EINTR)
        err = errno;
    return err != 0 ? failure(err, fileShown_, "finishing it") : RepositoryResult::success();
}

RepositoryResult FolderWriter::finish()
{
    // Deepest first: setting a folder's times does not change its parent's.
    std::stable_sort(folders_.begin(), folders_.end(),
                     [](const FolderTimes& a, const FolderTimes& b) { return a.name.count('/') > b.name.count('/'); });
    // "a/b/c" has 2 slashes, "a/b" 1 and "a" 0, so they come in that order. The stable sort keeps
    // archive order among equals: for a folder given twice, the later times are set last and win.
    for (const FolderTimes& f : folders_) {
        int parent = -1;
        QByteArray leaf;
        struct stat st {};
        // A folder a later entry replaced keeps the times it has.
        if (!parentOf(f.name, QString(), &parent, &leaf).ok() || ::fstatat(parent, leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // No check of t.set is needed, because makeFolder() stores only folders whose times are
        // given.
        const Times& t = f.times;
        const struct timespec times[2] = {{time_t(t.atime), long(t.atimeNsec)}, {time_t(t.mtime), long(t.mtimeNsec)}};
        if (::utimensat(parent, leaf.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return failure(errno, QStringLiteral("the folder attributes"), "setting its times");
    }
    // Reached only when no folder failed; a second call then has nothing left to set.
    folders_.clear();
    return RepositoryResult::success();
}

} // namespace ovrarepo
