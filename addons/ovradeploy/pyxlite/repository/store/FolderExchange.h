// Swaps two folders in one atomic step, so that a reader of either path sees
// the old folder or the new one and never a missing or half-written one.
// Where the platform cannot, says so and the caller falls back to two
// renames. Thread contract: any thread.
#pragma once

#include "RepositoryGlobal.h"

#include <QString>

namespace ovrarepo {

class FolderExchange {
public:
    enum class Result : int { Swapped = 0, Unsupported = 1, Failed = 2 };

    // Exchanges the folders at `a` and `b` (same file system). On Failed,
    // `error` says why and neither path changed.
    [[nodiscard]] static Result exchange(const QString& a, const QString& b, QString* error);
};

} // namespace ovrarepo
