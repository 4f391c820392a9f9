/*
 * Asks QStorageInfo for the free bytes of the volume that holds the nearest existing folder.
 */
#include "DiskSpace.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

namespace ovrarepo {

bool DiskSpace::freeBytes(const QString& path, qint64* free, QString* reason)
{
    QString at = QDir::cleanPath(path);
    // The climb ends at a root, whose path() is itself.
    while (!QFileInfo::exists(at) && QFileInfo(at).path() != at)
        at = QFileInfo(at).path();
    QStorageInfo volume(at);
    volume.refresh();
    if (!volume.isValid() || !volume.isReady()) {
        *reason = QStringLiteral("%1: no volume found").arg(at);
        return false;
    }
    *free = volume.bytesAvailable();
    return true;
}

} // namespace ovrarepo
