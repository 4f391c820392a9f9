// The host's look-alikes under the repository client's own namespace and
// signatures, for functions only the client itself calls: bound inside the
// client, they are never looked up in the process.
#include "HostLookalikes.h"

#include "repository/store/PackageStore.h"
#include "repository/unpack/ArchiveExtractor.h"

namespace {
std::atomic<int>& calls = hostLookalikeCallCount;
}

QString ovrarepo::PackageStore::packageDir(const QString&) const
{
    ++calls;
    return QStringLiteral("/nonexistent");
}
bool ovrarepo::PackageStore::isInstalled(const QString&) const
{
    ++calls;
    return true;
}
QByteArray ovrarepo::ArchiveExtractor::cleanEntryPath(const QByteArray&, QString*)
{
    ++calls;
    return {};
}
