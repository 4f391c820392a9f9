// Abandoned lock files where no advisory lock tells a live owner: by age
// and content alone.
#include "PackageLock.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

namespace ovrarepo {

bool PackageLock::removeIfAbandoned(const QString& path, qint64 graceMs)
{
    const QFileInfo fi(path);
    if (!fi.isFile() || fi.isSymLink() || fi.lastModified().msecsTo(QDateTime::currentDateTime()) < graceMs)
        return false;
    qint64 pid = 0;
    QString host, app;
    if (fi.size() > 0 && fi.size() <= 4096 && QLockFile(path).getLockInfo(&pid, &host, &app))
        return false;
    return QFile::remove(path);
}

} // namespace ovrarepo
