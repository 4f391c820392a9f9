// What makes an install durable: the files and folders of a staged package
// and the folders whose entries an install changes reach the disk before
// the record says the package is installed (PackageStore::install has the
// order). Two ways, measured in the benchmarks (docs/benchmarks.md):
//   WholeFileSystem  one syncfs() of the plug-in root's file system after the
//                    files are written: one journal commit for the whole tree;
//   EachFile         fdatasync() of every file and fsync() of every folder of
//                    the tree before the commit.
// Either way a large file's writeback is started while it is unpacked
// (startWriteback), so that the disk writes it as the rest arrives.
// Auto takes EachFile for a package of up to kEachFileMax files, where each
// sync is cheap and a syncfs() would also wait for whatever other programs
// left dirty on the file system, and WholeFileSystem for more, where a
// journal commit per file costs more than one commit for all; the latter
// only on the local file systems whose syncfs() writes and reports
// everything (ext2/3/4, XFS, Btrfs, F2FS, tmpfs): FUSE, for one, drops
// syncfs() without telling the file system, and network file systems
// report nothing through it. Both measured in docs/benchmarks.md. Off syncs nothing
// beyond what a record's own save does: for throw-away roots only.
// A failed sync is a failed install; its message names the disk's error.
// Plain functions; any thread.
#pragma once

#include "DirHandle.h"
#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QString>

namespace ovrarepo {

enum class Durability : int { Auto = 0, WholeFileSystem = 1, EachFile = 2, Off = 3 };

class InstallSync {
public:
    static constexpr int kEachFileMax = 1000;
    // Auto, Off or the way `mode` names; Auto only where syncfs() may be
    // taken for a large tree at `root`, else EachFile.
    [[nodiscard]] OVRAREPO_API static Durability resolve(Durability mode, const QString& root);
    // A file's writeback starts every kWritebackStep bytes written, and at
    // its close when it holds kWritebackMinBytes or more.
    static constexpr qint64 kWritebackStep = 8 << 20;
    static constexpr qint64 kWritebackMinBytes = 1 << 20;
    // Starts writing `length` bytes (0: up to the end) at `offset` of the
    // file open as `fd` to the disk, without waiting: the sync before the
    // commit then finds them written. Best effort.
    static void startWriteback(int fd, qint64 offset, qint64 length);
    // Makes the open folder `dir` and every file and folder below it
    // (symlinks with their folder) durable; with WholeFileSystem, or Auto
    // for a tree of more than kEachFileMax files, through the file system of
    // `root`. `mode` as resolved; `shown` names `dir` in a failure.
    [[nodiscard]] static RepositoryResult syncTree(const DirHandle& dir, const QString& shown, const QString& root, Durability mode);
    // Makes the entries of the open folder `dir` (renames, removals just
    // made) durable; nothing for Off.
    [[nodiscard]] static RepositoryResult syncFolder(const DirHandle& dir, const QString& shown, Durability mode);
};

} // namespace ovrarepo
