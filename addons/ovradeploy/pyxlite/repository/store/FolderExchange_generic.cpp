// Platforms without an atomic exchange of two directory entries.
#include "FolderExchange.h"

namespace ovrarepo {

FolderExchange::Result FolderExchange::exchange(const QString&, const QString&, QString*)
{
    return Result::Unsupported;
}

} // namespace ovrarepo
