/*
 * Takes one reading of the network and the battery over the system bus and turns it into success
 * or a Deferred result. check() is the way in: it calls read(), which fills a SystemConditions,
 * and passes that to judge(), which compares it with the settings. A value that cannot be read
 * keeps its default, and judge() lets the download go ahead on such a default. Apart from the
 * connection counter and the flags for messages logged once, nothing is kept between readings.
 */
#include "DownloadConditions.h"

#include "RepositoryLog.h"

#include <QAtomicInt>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

#include <atomic>

namespace ovrarepo {
namespace {

// Used when DBUS_SYSTEM_BUS_ADDRESS is unset or empty.
const char* const kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";

// What is logged once per process.
std::atomic<bool> g_noBusLogged{false};
std::atomic<bool> g_noNetworkManagerLogged{false};
std::atomic<bool> g_noUPowerLogged{false};

void logOnce(std::atomic<bool>* flag, const QString& what)
{
    // exchange() sets the flag and returns its old value in one step, so when several threads get
    // here together just one of them logs.
    if (!flag->exchange(true))
        qCDebug(lcRepository).noquote() << what;
}

// A private connection for this one reading, closed when it goes: the
// address is read each time, and nothing of it is kept between fetches.
class BusConnection {
public:
    // Qt hands back an existing connection when the name is already taken, so the counter gives
    // each reading its own name. Two threads reading at once then cannot close each other's
    // connection.
    BusConnection()
        : name_(QStringLiteral("ovra-conditions-%1").arg(counter_.fetchAndAddRelaxed(1))),
          connection_(QDBusConnection::connectToBus(address(), name_))
    {
    }
    // This only removes the name from Qt's list. The connection closes when connection_, the last
    // reference to it, is destroyed after this body.
    ~BusConnection() { QDBusConnection::disconnectFromBus(name_); }
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    bool isConnected() const { return connection_.isConnected(); }
    QString lastError() const { return connection_.lastError().message(); }

    // A property, or an invalid variant with `missing` set when the service
    // is not on the bus.
    QVariant property(const QString& service, const QString& path, const QString& interface, const QString& name,
                      bool* missing) const
    {
        // Get takes the interface and the property name, in that order, and returns the value
        // wrapped in a variant.
        QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("Get"));
        call << interface << name;
        const QDBusMessage reply = connection_.call(call, QDBus::Block, DownloadConditions::kCallTimeoutMs);
        // `missing` is written only on this failure path, so the caller must set it to false
        // beforehand. Other errors, a timeout among them, leave it false and are logged each time.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            *missing = reply.type() == QDBusMessage::ErrorMessage
                && (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
                    || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"));
            if (!*missing)
                qCDebug(lcRepository) << "cannot read" << service << name << ":" << reply.errorMessage();
            return QVariant();
        }
        // The reply's argument is a QDBusVariant, and the property's value has to be taken out of
        // it.
        return reply.arguments().constFirst().value<QDBusVariant>().variant();
    }

private:
    static QString address()
    {
        const QString set = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
        return set.isEmpty() ? QString::fromLatin1(kDefaultSystemBus) : set;
    }

    static QAtomicInt counter_;
    // Must stay declared before connection_, whose initializer uses it.
    QString name_;
    QDBusConnection connection_;
};

QAtomicInt BusConnection::counter_;

// Whole numbers are shown without decimals, others with one: 45 gives "45" and 19.5 gives "19.5".
QString percentText(double p) { return QString::number(p, 'f', p == static_cast<int>(p) ? 0 : 1); }

} // namespace

SystemConditions::Metered DownloadConditions::meteredFrom(uint nmMetered)
{
    switch (nmMetered) {
    case 1: // NM_METERED_YES
    case 3: // NM_METERED_GUESS_YES
        return SystemConditions::Metered::Yes;
    case 0: // NM_METERED_UNKNOWN
        return SystemConditions::Metered::Unknown;
    default: // NO, GUESS_NO
        return SystemConditions::Metered::No;
    }
}

SystemConditions DownloadConditions::read()
{
    SystemConditions now;
    const BusConnection bus;
    if (!bus.isConnected()) {
        logOnce(&g_noBusLogged, QStringLiteral("no system bus (%1): downloads go ahead whatever the network and battery")
                                    .arg(bus.lastError()));
        // Returned with its defaults: metered Unknown, batteryKnown false.
        return now;
    }
    bool missing = false;
    const QVariant metered = bus.property(QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("/org/freedesktop/NetworkManager"),
                                          QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("Metered"), &missing);
    if (missing)
        logOnce(&g_noNetworkManagerLogged, QStringLiteral("NetworkManager is not on the system bus: downloads go ahead on any network"));
    bool isUInt = false;
    const uint meteredValue = metered.toUInt(&isUInt);
    // An error or a value that is not a number leaves Unknown, which judge() does not treat as
    // metered.
    if (metered.isValid() && isUInt)
        now.metered = meteredFrom(meteredValue);
    // property() does not clear the flag on success, so without this a missing NetworkManager
    // would make UPower look missing too.
    missing = false;
    const QVariant onBattery = bus.property(QStringLiteral("org.freedesktop.UPower"), QStringLiteral("/org/freedesktop/UPower"),
                                            QStringLiteral("org.freedesktop.UPower"), QStringLiteral("OnBattery"), &missing);
    if (missing) {
        logOnce(&g_noUPowerLogged, QStringLiteral("UPower is not on the system bus: downloads go ahead whatever the battery"));
        return now;
    }
    // An answer that is not a bool leaves batteryKnown false, and judge() then passes over the
    // battery.
    if (!onBattery.isValid() || onBattery.type() != QVariant::Bool)
        return now;
    now.batteryKnown = true;
    now.onBattery = onBattery.toBool();
    // The charge matters only on battery, so the third round trip is spared on mains power.
    if (now.onBattery) {
        const QVariant percent = bus.property(QStringLiteral("org.freedesktop.UPower"), QStringLiteral("/org/freedesktop/UPower/devices/DisplayDevice"),
                                              QStringLiteral("org.freedesktop.UPower.Device"), QStringLiteral("Percentage"), &missing);
        bool isNumber = false;
        const double p = percent.toDouble(&isNumber);
        // Anything outside 0 to 100 keeps the default of -1, which judge() takes as unknown.
        if (percent.isValid() && isNumber && p >= 0 && p <= 100)
            now.batteryPercent = p;
    }
    return now;
}

RepositoryResult DownloadConditions::judge(const SystemConditions& now, const RepositorySettings& settings,
                                           const QString& package, qint64 archiveBytes)
{
    // A limit of 0 or less exempts no archive. With a limit of 1000, an archive of 1000 bytes
    // still goes ahead on a metered network and one of 1001 does not.
    const bool smallEnough = settings.meteredMaxBytes > 0 && archiveBytes <= settings.meteredMaxBytes;
    // Tested before the battery, so when both stand in the way the message names the network.
    if (now.metered == SystemConditions::Metered::Yes && settings.onMetered == MeteredPolicy::Defer && !smallEnough)
        return RepositoryResult::failure(RepositoryError::Deferred,
                                         QStringLiteral("The download of %1 (%2 bytes) is deferred: the network is metered.")
                                             .arg(package)
                                             .arg(archiveBytes));
    // The comparison is strict: with a minimum of 20, a charge of 20 goes ahead and 19.5 is
    // deferred.
    if (settings.minBatteryPercent > 0 && now.batteryKnown && now.onBattery && now.batteryPercent >= 0
        && now.batteryPercent < settings.minBatteryPercent)
        return RepositoryResult::failure(RepositoryError::Deferred,
                                         QStringLiteral("The download of %1 (%2 bytes) is deferred: on battery at %3%, below %4%.")
                                             .arg(package)
                                             .arg(archiveBytes)
                                             .arg(percentText(now.batteryPercent))
                                             .arg(settings.minBatteryPercent));
    return RepositoryResult::success();
}

RepositoryResult DownloadConditions::check(const RepositorySettings& settings, const QString& package, qint64 archiveBytes)
{
    // Returns before read(), so ignoring the conditions also saves the wait for the bus.
    if (settings.ignoreConditions)
        return RepositoryResult::success();
    return judge(read(), settings, package, archiveBytes);
}

} // namespace ovrarepo
