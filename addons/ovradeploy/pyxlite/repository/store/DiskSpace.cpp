#include "DiskSpace.h"

#include "RepositoryLog.h"

#include <QFileInfo>
#include <QStorageInfo>

namespace ovrarepo {

qint64 DiskSpace::needed(const IndexEntry& entry, qint64 partialBytes)
{
    const qint64 toCome = qMax<qint64>(0, entry.size - qBound<qint64>(0, partialBytes, entry.size));
    const qint64 unpacked = entry.unpackedSize >= 0 ? entry.unpackedSize : entry.size;
    // The index's sizes are bounded by its format; saturate all the same.
    const qint64 cap = std::numeric_limits<qint64>::max() / 4;
    return qMin(toCome, cap) + qMin(unpacked, cap) + kMarginBytes;
}

RepositoryResult DiskSpace::checkRoomFor(const PackageStore& store, const QString& package, const IndexEntry& entry,
                                         const QString& partialPath)
{
    const QFileInfo partial(partialPath);
    const qint64 need = needed(entry, partial.exists() ? partial.size() : 0);
    QStorageInfo volume(store.root());
    volume.refresh();
    if (!volume.isValid() || !volume.isReady()) {
        qCWarning(lcRepository) << "cannot tell the free space of" << store.root();
        return RepositoryResult::success();
    }
    const qint64 free = volume.bytesAvailable();
    if (free >= need)
        return RepositoryResult::success();
    return RepositoryResult::failure(RepositoryError::NoSpace,
                                     QStringLiteral("Not enough disk space for %1 in %2: needs %3 bytes, %4 free.")
                                         .arg(package, store.root())
                                         .arg(need)
                                         .arg(free));
}

} // namespace ovrarepo
