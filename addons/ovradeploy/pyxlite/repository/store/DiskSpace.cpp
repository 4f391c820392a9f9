#include "DiskSpace.h"

#include "RepositoryLog.h"

#include <QFileInfo>

#include <atomic>

namespace ovrarepo {

qint64 DiskSpace::needed(const IndexEntry& entry, qint64 partialBytes, qint64 reusableBytes)
{
    const qint64 toCome = qMax<qint64>(0, entry.size - qBound<qint64>(0, partialBytes, entry.size) - qMax<qint64>(0, reusableBytes));
    const qint64 unpacked = entry.unpackedSize >= 0 ? entry.unpackedSize : entry.size;
    // The index's sizes are bounded by its format; saturate all the same.
    const qint64 cap = std::numeric_limits<qint64>::max() / 4;
    return qMin(toCome, cap) + qMin(unpacked, cap) + kMarginBytes;
}

RepositoryResult DiskSpace::checkRoomFor(const PackageStore& store, const QString& package, const IndexEntry& entry,
                                         const QString& partialPath)
{
    const QFileInfo partial(partialPath);
    // Files that installed packages record with the same size and hash are
    // likely taken from there (checked when used; should one have changed,
    // its chunks are fetched, and a disk that fills fails the write as ever).
    qint64 reusable = 0;
    const QVector<PackageStore::LocalCopies> copies = store.filesRecordedAs(entry.files);
    for (int i = 0; i < copies.size(); ++i) {
        if (!copies[i].isEmpty())
            reusable += entry.files[i].length;
    }
    const qint64 need = needed(entry, partial.exists() ? partial.size() : 0, reusable);
    qint64 free = 0;
    QString reason;
    if (!freeBytes(store.root(), &free, &reason)) {
        // Every fetch would say the same; once is enough to explain it.
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            qCWarning(lcRepository).noquote()
                << QStringLiteral("cannot tell the free space of %1 (%2): packages are fetched without checking for "
                                  "room first, and a full disk fails the write instead")
                       .arg(store.root(), reason);
        return RepositoryResult::success();
    }
    if (free >= need)
        return RepositoryResult::success();
    return RepositoryResult::failure(RepositoryError::NoSpace,
                                     QStringLiteral("Not enough disk space for %1 in %2: needs %3 bytes, %4 free.")
                                         .arg(package, store.root())
                                         .arg(need)
                                         .arg(free));
}

} // namespace ovrarepo
