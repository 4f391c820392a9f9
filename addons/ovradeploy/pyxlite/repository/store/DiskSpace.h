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

class OVRAREPO_API DiskSpace {
public:
    static constexpr qint64 kMarginBytes = 16 << 20;

    // The bytes a download of `entry` needs, with `partialBytes` already there.
    [[nodiscard]] static qint64 needed(const IndexEntry& entry, qint64 partialBytes);
    // NoSpace with "needs N bytes, M free" when the root's file system has
    // less than needed(); success when it has, or when its free space cannot
    // be told (the write then fails as before if the disk fills).
    [[nodiscard]] static RepositoryResult checkRoomFor(const PackageStore& store, const QString& package,
                                                       const IndexEntry& entry, const QString& partialPath);
};

} // namespace ovrarepo
