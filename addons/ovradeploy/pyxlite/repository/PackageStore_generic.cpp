// Deleting and syncing folders where no descriptor-based calls exist. No
// folder identity: an install that died between its swap and its commit is
// rolled back, not completed.
#include "PackageStore.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace ovrarepo {

bool PackageStore::removeTree(const QString& path)
{
    const QFileInfo fi(path);
    if (!fi.exists() && !fi.isSymLink())
        return true;
    if (!fi.isDir() || fi.isSymLink())
        return QFile::remove(path);
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    QFile::setPermissions(path, QFile::permissions(path) | owner);
    QDirIterator it(path, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString dir = it.next();
        if (!it.fileInfo().isSymLink())
            QFile::setPermissions(dir, QFile::permissions(dir) | owner);
    }
    QDir(path).removeRecursively();
    return !QFileInfo::exists(path) && !QFileInfo(path).isSymLink();
}

QString PackageStore::folderIdentity(const QString&) { return QString(); }

void PackageStore::syncFolder(const QString&) {}

} // namespace ovrarepo
