// Platforms without the POSIX sync calls: the install is atomic but not
// made durable (no such platform is built today).
#include "InstallSync.h"

namespace ovrarepo {

Durability InstallSync::resolve(Durability, const QString&) { return Durability::Off; }

void InstallSync::startWriteback(int, qint64, qint64) {}

RepositoryResult InstallSync::syncTree(const DirHandle&, const QString&, const QString&, Durability)
{
    return RepositoryResult::success();
}

RepositoryResult InstallSync::syncFolder(const DirHandle&, const QString&, Durability) { return RepositoryResult::success(); }

} // namespace ovrarepo
