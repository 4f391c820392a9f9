// The bytes of each package's archive that the fetch under way in this
// process has verified against the index so far, for whoever draws its
// progress beside the bytes received (which the progress callback carries,
// as they arrive): a chunk counts once its hash matched. An entry lives
// while its fetch runs, and at most kMaxPackages are kept.
//
// Thread contract: any thread; one mutex guards the table.
#pragma once

#include "RepositoryGlobal.h"

#include <QString>

namespace ovrarepo {

class VerifiedBytes {
public:
    static constexpr int kMaxPackages = 1024;

    static void set(const QString& package, qint64 bytes);
    static void forget(const QString& package);
    // -1 when no fetch of `package` runs.
    [[nodiscard]] OVRAREPO_API static qint64 of(const QString& package);
};

} // namespace ovrarepo
