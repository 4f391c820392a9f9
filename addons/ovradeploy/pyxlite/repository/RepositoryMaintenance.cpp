/*
 * Offers the upkeep of a plug-in root as one class and passes the work on to others:
 * InstalledPackages lists, verifies and removes, PackageRepair repairs, GarbageCollector cleans
 * up, and Bundle and RepositoryDownload move archives. Each call builds a short-lived worker or
 * store from the root and the support object, so nothing learned in one call is kept for the next.
 */
#include "RepositoryMaintenance.h"

#include "Bundle.h"
#include "GarbageCollector.h"
#include "InstalledPackages.h"
#include "PackageRepair.h"
#include "PackageStore.h"
#include "RepositoryDownload.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>

namespace ovrarepo {

// Collects the store's paths in one place, so callers need not build them themselves. For root
// "/p" and package "a", record is "/p/.ovra/records/a.json" and lock is "/p/.ovra/locks/a.lock".
RepositoryMaintenance::Layout RepositoryMaintenance::layout(const QString& pluginRoot, const QString& package)
{
    const PackageStore store(pluginRoot);
    Layout l;
    l.record = store.recordPath(package);
    l.pendingRecord = store.pendingRecordPath(package);
    l.manifest = store.manifestPath(package);
    l.partials = store.partialRoot();
    l.staging = store.stagingRoot();
    l.trash = store.trashRoot();
    l.lock = store.lockPath(package);
    l.serials = store.serialDir(QByteArray(32, '\0'));
    return l;
}

// The root is cleaned once here, so "/p/x/../plugins/" and "/p/plugins" give the workers the same
// path.
RepositoryMaintenance::RepositoryMaintenance(const QString& pluginRoot, const MaintenanceSupport& support)
    : root_(QDir::cleanPath(pluginRoot)), support_(support)
{
}

QVector<RepositoryMaintenance::Package> RepositoryMaintenance::list() const
{
    return InstalledPackages(root_, support_).list();
}

RepositoryMaintenance::Record RepositoryMaintenance::record(const QString& package) const
{
    return InstalledPackages(root_, support_).record(package);
}

QStringList RepositoryMaintenance::recorded() const { return InstalledPackages(root_, support_).recorded(); }

// False when the bookkeeping path is missing or is not a folder, whatever else the root holds.
bool RepositoryMaintenance::holdsStore() const { return QFileInfo(PackageStore(root_).metaDir()).isDir(); }

// Tests only that the file exists. A record with unreadable contents still counts, and so does one
// whose package folder is gone, unlike in PackageStore::readRecord().
bool RepositoryMaintenance::hasRecordFile(const QString& package) const
{
    return QFileInfo::exists(PackageStore(root_).recordPath(package));
}

bool RepositoryMaintenance::isSymlinked(const QString& package) const
{
    return InstalledPackages(root_, support_).isSymlinked(package);
}

QStringList RepositoryMaintenance::symlinkedRecorded() const
{
    return InstalledPackages(root_, support_).symlinkedRecorded();
}

RepositoryMaintenance::Removal RepositoryMaintenance::remove(const QString& package, int lockTimeoutMs,
                                                             QString* error) const
{
    return InstalledPackages(root_, support_).remove(package, lockTimeoutMs, error);
}

RepositoryMaintenance::Verdict RepositoryMaintenance::verify(const QString& package, int lockTimeoutMs) const
{
    return InstalledPackages(root_, support_).verify(package, lockTimeoutMs);
}

QString RepositoryMaintenance::checkName(Check check) { return InstalledPackages::checkName(check); }

// The query is passed by non-const reference, so the caller's own object is used and may change.
RepositoryMaintenance::RepairOutcome RepositoryMaintenance::repair(const QString& package, IndexQuery& query) const
{
    return PackageRepair(root_, support_, query).repair(package);
}

QVector<RepositoryMaintenance::Collected> RepositoryMaintenance::collect(const QStringList& named, bool dryRun,
                                                                         qint64 graceSeconds) const
{
    // The grace period configures the collector, while the names and the dry-run choice belong to
    // this one run.
    return GarbageCollector(root_, support_, graceSeconds).collect(named, dryRun);
}

// Works from its arguments alone and does not use this object's root; importBundle() is the one
// that passes the root on.
RepositoryResult RepositoryMaintenance::exportBundle(const QString& repo, const QStringList& packages,
                                                     const RepositorySettings& settings, const QString& out,
                                                     qint64* bytes)
{
    return Bundle::exportTo(repo, packages, settings, out, bytes);
}

RepositoryResult RepositoryMaintenance::importBundle(const QString& bundle, const RepositorySettings& settings,
                                                     QVector<Imported>* imported) const
{
    return Bundle::importFrom(bundle, root_, settings, imported);
}

// The archives' destination is `folder`, not the plug-in root, which is not passed on.
RepositoryResult RepositoryMaintenance::download(const RepositorySettings& settings, const QStringList& packages,
                                                 const QString& folder)
{
    return RepositoryDownload::fetch(settings, packages, folder);
}

} // namespace ovrarepo
