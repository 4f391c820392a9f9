// Whether a download may start now: the network's metered state from
// NetworkManager and the battery from UPower, both on the system bus,
// asked for once when an archive is about to be fetched (never polled), and
// judged against the host settings (onMetered, meteredMaxBytes,
// minBatteryPercent).
//
// No system bus, or no such service on it (servers, containers), leaves the
// condition unknown and the download goes ahead; logged once per process
// and service under ovra.repository (debug level: on a server it is the
// usual case, not a fault). The bus is the one
// DBUS_SYSTEM_BUS_ADDRESS names when set, read at every call. Thread
// contract: any thread; read() and check() block for at most three bus
// round trips, each bounded by kCallTimeoutMs (the fetch calls them on the
// application thread, once per download); judge() is a pure function.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"
#include "RepositorySettings.h"

#include <QString>

namespace ovrarepo {

struct SystemConditions {
    enum class Metered : int { Unknown = 0, Yes = 1, No = 2 };
    Metered metered = Metered::Unknown;
    bool batteryKnown = false; // UPower answered
    bool onBattery = false;
    double batteryPercent = -1; // the display device's; < 0: unknown
};

class DownloadConditions {
public:
    static constexpr int kCallTimeoutMs = 1000;

    // The conditions now.
    [[nodiscard]] static SystemConditions read();
    // Success, or Deferred with the reason ("deferred: the network is
    // metered"), for an archive of `archiveBytes` bytes of `package`.
    [[nodiscard]] static RepositoryResult judge(const SystemConditions& now, const RepositorySettings& settings,
                                                const QString& package, qint64 archiveBytes);
    // read() and judge(), unless the settings ignore the conditions.
    [[nodiscard]] static RepositoryResult check(const RepositorySettings& settings, const QString& package,
                                                qint64 archiveBytes);
    // NetworkManager's NMMetered value: 1 (yes) and 3 (guess yes) are metered;
    // 0 (unknown) is unknown; 2, 4 and others are not.
    [[nodiscard]] static SystemConditions::Metered meteredFrom(uint nmMetered);
};

} // namespace ovrarepo
