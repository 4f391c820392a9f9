// Repairs an installed package that verify found changed or missing: the
// repository client installs the index's version again, atomically (the
// damaged copy stays in place until the new one is swapped in). Where the
// index has chunk hashes, the damaged folder is first packed again the way
// published archives are made and handed to the client as a partial
// download of that archive: the client checks it chunk by chunk and fetches
// only the chunks that do not match, so a few damaged bytes cost a few
// chunks, not the whole archive. An archive made otherwise simply matches
// in fewer chunks.
//
// The packing comes from the driver's MaintenanceSupport.
//
// Plain synchronous class (it spins a local event loop for the client);
// thread contract: main thread.
#pragma once

#include "MaintenanceSupport.h"
#include "RepositoryMaintenance.h"

#include <QString>

namespace ovrarepo {

class IndexQuery;

class PackageRepair {
public:
    using Outcome = RepositoryMaintenance::RepairOutcome;

    PackageRepair(const QString& pluginRoot, const MaintenanceSupport& support, IndexQuery& query);

    [[nodiscard]] Outcome repair(const QString& package);

private:
    // Packs the installed folder as a partial download; false when it cannot
    // (the repair then downloads the whole archive).
    bool seedPartial(const QString& package, const QString& archiveFile, qint64 size, const QString& sha256) const;

    QString root_;
    const MaintenanceSupport& support_;
    IndexQuery& query_;
};

} // namespace ovrarepo
