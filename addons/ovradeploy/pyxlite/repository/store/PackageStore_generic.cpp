// Platforms without a folder identity: an install that died between its
// swap and its commit is rolled back, not completed.
#include "PackageStore.h"

namespace ovrarepo {

QString PackageStore::folderIdentity(const QString&) { return QString(); }

} // namespace ovrarepo
