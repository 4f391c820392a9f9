#include "SerialStore.h"

#include "RepositoryLog.h"

#include <QDir>
#include <QFile>

namespace ovrarepo {

SerialStore::SerialStore(const QString& dir) : dir_(dir) {}

quint64 SerialStore::newest() const
{
    quint64 best = 0;
    for (const QString& name : QDir(dir_).entryList(QDir::Files)) {
        bool ok = false;
        const quint64 n = name.toULongLong(&ok);
        if (ok && n > best)
            best = n;
    }
    return best;
}

RepositoryResult SerialStore::accept(quint64 serial) const
{
    if (!QDir().mkpath(dir_))
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Cannot create %1.").arg(dir_));
    const QString name = QString::number(serial);
    QFile f(dir_ + '/' + name);
    if (!f.exists() && !f.open(QIODevice::WriteOnly))
        return RepositoryResult::failure(RepositoryError::WriteFailed,
                                         QStringLiteral("Cannot record the index serial in %1: %2.").arg(dir_, f.errorString()));
    f.close();
    // Lower serials are no longer needed; a higher one written meanwhile by
    // another process stays.
    QDir dir(dir_);
    for (const QString& other : dir.entryList(QDir::Files)) {
        bool ok = false;
        if (other.toULongLong(&ok) < serial && ok && !dir.remove(other))
            qCDebug(lcRepository) << "cannot remove the superseded serial" << dir.filePath(other);
    }
    return RepositoryResult::success();
}

} // namespace ovrarepo
