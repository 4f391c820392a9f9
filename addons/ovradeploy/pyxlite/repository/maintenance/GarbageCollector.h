// Clean-up of a plug-in root: packages the repository client installed that
// the current catalogue no longer names, and partial downloads and staging
// folders older than a grace period that no process works on. Never the
// configuration package, never a package folder without a record (installed
// by other means), never anything whose package lock another process holds:
// each package's removal runs under its lock, taken without waiting.
//
// The package names come from the driver's MaintenanceSupport.
//
// Plain synchronous class; thread contract: one object per thread.
#pragma once

#include "MaintenanceSupport.h"
#include "PackageStore.h"
#include "RepositoryMaintenance.h"

#include <QString>
#include <QStringList>
#include <QVector>

namespace ovrarepo {

class GarbageCollector {
public:
    using Item = RepositoryMaintenance::Collected;

    GarbageCollector(const QString& pluginRoot, const MaintenanceSupport& support, qint64 graceSeconds);

    // What to remove, given the packages still named; with `dryRun` nothing
    // is removed. An item that could not be removed whole says so in
    // `skipped`.
    [[nodiscard]] QVector<Item> collect(const QStringList& named, bool dryRun) const;

private:
    QString root_;
    PackageStore store_;
    const MaintenanceSupport& support_;
    qint64 graceSeconds_;
};

} // namespace ovrarepo
