// Platforms without folder descriptors (no such platform is built today):
// the value is not made, and rollouts treat the machine as unknown.
#include "StagedRollout.h"

namespace ovrarepo {

bool StagedRollout::createOnce(const DirHandle&, const QByteArray&, const QByteArray&, QString* why)
{
    *why = QStringLiteral("folder descriptors are not available here");
    return false;
}

} // namespace ovrarepo
