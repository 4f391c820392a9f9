// Platforms without a folder identity: an install that died between its
// swap and its commit is rolled back, not completed.
#include "PackageStore.h"

#include <QFileInfo>

namespace ovrarepo {

QString PackageStore::folderIdentity(const DirHandle&, const QByteArray&) { return QString(); }

QString PackageStore::whyNotWritable(const QString&) { return QString(); }

PackageStore::Kind PackageStore::kindOf(const QString& path)
{
    const QFileInfo fi(path);
    if (fi.isSymLink())
        return Kind::Symlink;
    if (!fi.exists())
        return Kind::Absent;
    return fi.isDir() ? Kind::Folder : Kind::Other;
}

} // namespace ovrarepo
