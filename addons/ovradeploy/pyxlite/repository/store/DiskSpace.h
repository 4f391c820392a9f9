// Whether the plug-in root's file system has room for a package before any
// of it is downloaded: the part of the archive still to come (the partial
// file holds the rest), the files it unpacks to (the index's unpackedSize;
// for a format-1 entry, which has none, the archive's size again) and a
// margin for the bookkeeping and the file system's own overhead. Plain
// functions; any thread.
#pragma once

#include "PackageStore.h"
#include "RepositoryGlobal.h"
#include "RepositoryIndex.h"
#include "RepositoryResult.h"

namespace ovrarepo {

class DiskSpace {
public:
    static constexpr qint64 kMarginBytes = 16 << 20;

    // The bytes a download of `entry` needs, with `partialBytes` already
    // there and `reusableBytes` of the archive standing for files already on
    // the machine (those are copied, not fetched: counted in the unpacked
    // files only).
    [[nodiscard]] static qint64 needed(const IndexEntry& entry, qint64 partialBytes, qint64 reusableBytes = 0);
    // NoSpace with "needs N bytes, M free" when the root's file system has
    // less than needed(); success when it has, or when its free space cannot
    // be told (the write then fails as before if the disk fills; a warning
    // under ovra.repository says so, once per process).
    [[nodiscard]] static RepositoryResult checkRoomFor(const PackageStore& store, const QString& package,
                                                       const IndexEntry& entry, const QString& partialPath);

    // The bytes this user may still write on the file system that holds
    // `path`, or its nearest existing folder while `path` does not exist yet.
    // Asked of the file system itself, as df does, not looked up in the
    // mount table, which a chroot or a process without /proc does not have.
    // False with `reason` when it cannot be told.
    [[nodiscard]] static bool freeBytes(const QString& path, qint64* free, QString* reason);
};

} // namespace ovrarepo
