// The last outcome of each package this process fetched (or was refused),
// kept by the repository client for whoever asks after the fact: the
// component's reasons interface, the tool's --json. Only the latest per
// package, and only for kMaxPackages packages (the oldest forgotten first),
// so that a long-lived host holds a bounded table.
//
// Thread contract: any thread; one mutex guards the table.
#pragma once

#include "Outcome.h"
#include "RepositoryGlobal.h"

#include <QString>

namespace ovrarepo {

class OVRAREPO_API LastOutcomes {
public:
    static constexpr int kMaxPackages = 1024;

    // With the bytes that came over the network and those taken from what
    // the machine held (a partial download, files of installed packages).
    static void record(const QString& package, const Outcome& outcome, qint64 bytesFetched = 0, qint64 bytesReused = 0);
    // False when nothing is known of `package`.
    [[nodiscard]] static bool find(const QString& package, Outcome* outcome, qint64* bytesFetched = nullptr,
                                   qint64* bytesReused = nullptr);
    static void clear();
};

} // namespace ovrarepo
