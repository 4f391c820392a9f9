// What makes an install durable: the files and folders of a staged package
// and the folders whose entries an install changes reach the disk before
// the record says the package is installed (PackageStore::install has the
// order). Two ways, measured in the benchmarks (docs/benchmarks.md):
//   WholeFileSystem  one syncfs() of the plug-in root's file system after the
//                    files are written: one journal commit for the whole tree;
//   EachFile         each file's writeback started as it is closed
//                    (startWriteback), then fdatasync() of every file and
//                    fsync() of every folder of the tree before the commit.
// Auto takes WholeFileSystem on the local file systems whose syncfs() writes
// and reports everything (ext2/3/4, XFS, Btrfs, F2FS, tmpfs), and EachFile
// elsewhere: FUSE, for one, drops syncfs() without telling the file system,
// and network file systems report nothing through it. Off syncs nothing
// beyond what a record's own save does: for throw-away roots only.
// A failed sync is a failed install; its message names the disk's error.
// Plain functions; any thread.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QString>

namespace ovrarepo {

enum class Durability : int { Auto = 0, WholeFileSystem = 1, EachFile = 2, Off = 3 };

class OVRAREPO_API InstallSync {
public:
    // The way `mode` takes for a root at `root` (never Auto).
    [[nodiscard]] static Durability resolve(Durability mode, const QString& root);
    // Starts writing the data of a file just written (open as `fd`) to the
    // disk, without waiting: the fdatasync() before the commit then finds
    // it done. Best effort.
    static void startWriteback(int fd);
    // Makes `dir`, every file and folder below it (symlinks with their
    // folder), and every file written before on the file system of `root`
    // for WholeFileSystem, durable. `mode` as resolved.
    [[nodiscard]] static RepositoryResult syncTree(const QString& dir, const QString& root, Durability mode);
    // Makes the entries of the folder `dir` (renames, removals just made)
    // durable; nothing for Off.
    [[nodiscard]] static RepositoryResult syncFolder(const QString& dir, Durability mode);
};

} // namespace ovrarepo
