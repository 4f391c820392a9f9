/*
 * Gives a test its own D-Bus system bus, with mock services on it whose properties the test can
 * set. start() must succeed first: it runs the daemon, sets address_ and redirects
 * DBUS_SYSTEM_BUS_ADDRESS, which is how the mocks find the bus. After that startMock() launches a
 * service and waits for its name, and call() changes its properties over a short-lived connection.
 * The destructor stops the processes and restores the environment.
 */
#include "PrivateSystemBus.h"

#include "LoopbackProcess.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>

#include <csignal>

namespace ovratest {
namespace {

// Used three ways: the wait for the daemon, the wait for a mock, and the reply timeout of a single
// call.
constexpr int kStartMs = 20000;

// One private connection per question, gone with it: the tests switch buses.
class Connection {
public:
    // Qt keeps connections by name and hands back the existing one for a name it knows, so the
    // counter makes each name new: ovra-test-bus-1, then ovra-test-bus-2. name_ must stay declared
    // before c_, since members are initialised in declaration order and c_ is built from name_.
    explicit Connection(const QString& address)
        : name_(QStringLiteral("ovra-test-bus-%1").arg(++count_)), c_(QDBusConnection::connectToBus(address, name_))
    {
    }
    // Qt's registry holds a reference of its own under this name; without this call the connection
    // would outlive the object.
    ~Connection() { QDBusConnection::disconnectFromBus(name_); }
    const QDBusConnection& get() const { return c_; }

private:
    static int count_;
    QString name_;
    QDBusConnection c_;
};
int Connection::count_ = 0;

const char* const kMockInterface = "org.freedesktop.DBus.Mock";

} // namespace

PrivateSystemBus::PrivateSystemBus() = default;

PrivateSystemBus::~PrivateSystemBus()
{
    // The mocks are clients of the daemon, so they go first and do not see their bus vanish.
    stop(&networkManager_);
    stop(&upower_);
    stop(&daemon_);
    // address_ is set only once start() has succeeded. After a failed start the variable was never
    // touched and must be left as it is.
    if (!address_.isEmpty()) {
        if (hadPreviousAddress_)
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_);
        else
            qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

QString PrivateSystemBus::python()
{
    const QString fromEnv = qEnvironmentVariable("OVRA_PYTHON3");
    // A variable that is set but empty counts as unset.
    return fromEnv.isEmpty() ? QStringLiteral("/usr/bin/python3") : fromEnv;
}

bool PrivateSystemBus::start()
{
    const QString program = serverProgram("OVRA_DBUS_DAEMON", QStringLiteral("/usr/bin/dbus-daemon"), QStringLiteral("dbus-daemon"));
    if (!readyToStart(tmp_.isValid(), program, QStringLiteral("dbus-daemon"), QStringLiteral("dbus-daemon"), &error_))
        return false;
    const QString socket = tmp_.path() + QStringLiteral("/system_bus_socket");
    const QString config = tmp_.path() + QStringLiteral("/bus.conf");
    QFile f(config);
    // The allow rules open the bus to any user and let any client own a name and exchange
    // messages. Without the own rule the mocks could not claim their well-known names.
    const QByteArray text = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig>\n"
                            "  <type>system</type>\n"
                            "  <listen>unix:path=" + QFile::encodeName(socket) + "</listen>\n"
                            "  <auth>EXTERNAL</auth>\n"
                            "  <policy context=\"default\">\n"
                            "    <allow user=\"*\"/>\n"
                            "    <allow own=\"*\"/>\n"
                            "    <allow send_destination=\"*\"/>\n"
                            "    <allow receive_sender=\"*\"/>\n"
                            "  </policy>\n"
                            "</busconfig>\n";
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) {
        error_ = QStringLiteral("cannot write %1").arg(config);
        return false;
    }
    // Closing writes out the buffered text; the daemon started next must find the whole file.
    f.close();
    // --nofork keeps the daemon under the pid returned here, the one stop() signals. --nosyslog
    // leaves its messages on stderr for the log that the timeout error quotes.
    daemon_ = spawnProcess(program, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                                     QStringLiteral("--nosyslog")},
                           tmp_.path() + QStringLiteral("/dbus-daemon.log"), &error_);
    if (daemon_ < 0)
        return false;
    const QString address = QStringLiteral("unix:path=") + socket;
    QDeadlineTimer deadline(kStartMs);
    // The socket file alone does not prove that the daemon takes clients, so a real connection is
    // tried once the file exists. The temporary Connection is gone again before the pause.
    while (!(QFileInfo::exists(socket) && Connection(address).get().isConnected())) {
        if (deadline.hasExpired()) {
            error_ = QStringLiteral("dbus-daemon did not take connections within %1 ms: %2")
                         .arg(kStartMs)
                         .arg(readText(tmp_.path() + QStringLiteral("/dbus-daemon.log")));
            // daemon_ keeps its pid here, and the destructor stops that process.
            return false;
        }
        pause10ms();
    }
    // From here on the bus counts as running, for startMock() and for the destructor.
    address_ = address;
    // Both values must be read before the qputenv() below overwrites them. The flag tells a
    // variable that was set to an empty string from one that was not set, which qgetenv() alone
    // cannot.
    hadPreviousAddress_ = qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
    previousAddress_ = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address_.toUtf8());
    return true;
}

// Starts dbusmock with the given template and polls until busName has an owner on the bus. The pid
// goes through the pointer into the caller's field, so that a later stop() can find the process.
bool PrivateSystemBus::startMock(const char* templateName, const QString& busName, pid_t* pid)
{
    if (address_.isEmpty()) {
        error_ = QStringLiteral("the bus is not running");
        return false;
    }
    // One log per template: "upower" writes to upower.log in the temporary folder.
    const QString log = tmp_.path() + QStringLiteral("/%1.log").arg(QLatin1String(templateName));
    *pid = spawnProcess(python(), {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"), QStringLiteral("--template"),
                                   QLatin1String(templateName)},
                        log, &error_);
    if (*pid < 0)
        return false;
    QDeadlineTimer deadline(kStartMs);
    for (;;) {
        {
            // The scope closes this connection before the pause or the stop below. isConnected()
            // is asked first because the name query needs a live bus.
            const Connection c(address_);
            if (c.get().isConnected() && c.get().interface()->isServiceRegistered(busName).value())
                return true;
        }
        if (deadline.hasExpired()) {
            error_ = QStringLiteral("%1 (python3-dbusmock) did not come up within %2 ms: %3")
                         .arg(busName)
                         .arg(kStartMs)
                         .arg(readText(log));
            // This also sets *pid back to -1, so a mock that never came up leaves nothing for the
            // destructor to stop.
            stop(pid);
            return false;
        }
        pause10ms();
    }
}

bool PrivateSystemBus::startNetworkManager()
{
    // If only adding the property fails, the result is false but the mock keeps running until
    // stopNetworkManager() or the destructor.
    if (!startMock("networkmanager", QStringLiteral("org.freedesktop.NetworkManager"), &networkManager_))
        return false;
    // The template has no Metered; the mock adds it.
    return call(QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("/org/freedesktop/NetworkManager"),
                QLatin1String(kMockInterface), QStringLiteral("AddProperty"),
                {QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("Metered"),
                 QVariant::fromValue(QDBusVariant(QVariant::fromValue<uint>(0)))});
}

bool PrivateSystemBus::startUPower()
{
    return startMock("upower", QStringLiteral("org.freedesktop.UPower"), &upower_);
}

void PrivateSystemBus::stopNetworkManager() { stop(&networkManager_); }

void PrivateSystemBus::stopUPower() { stop(&upower_); }

bool PrivateSystemBus::setMetered(uint value)
{
    // Needs startNetworkManager() first, which creates the property. Qt derives the D-Bus type
    // from the C++ type: a uint goes out as "u", a plain int would go out as "i". QDBusVariant
    // adds the variant wrapper that Properties.Set expects.
    return call(QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("/org/freedesktop/NetworkManager"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
                {QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("Metered"),
                 QVariant::fromValue(QDBusVariant(QVariant::fromValue<uint>(value)))});
}

bool PrivateSystemBus::setBattery(bool onBattery, double percent)
{
    // The two values live on different objects, so it takes two calls. If the first fails the
    // second is not sent; if the second fails, OnBattery has already changed.
    return call(QStringLiteral("org.freedesktop.UPower"), QStringLiteral("/org/freedesktop/UPower"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
                {QStringLiteral("org.freedesktop.UPower"), QStringLiteral("OnBattery"), QVariant::fromValue(QDBusVariant(onBattery))})
        && call(QStringLiteral("org.freedesktop.UPower"), QStringLiteral("/org/freedesktop/UPower/devices/DisplayDevice"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
                {QStringLiteral("org.freedesktop.UPower.Device"), QStringLiteral("Percentage"), QVariant::fromValue(QDBusVariant(percent))});
}

bool PrivateSystemBus::call(const QString& service, const QString& path, const QString& interface, const QString& method,
                            const QVariantList& arguments)
{
    const Connection c(address_);
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, interface, method);
    m.setArguments(arguments);
    // Blocks the calling thread until the reply or the timeout. Both an error reply and a timeout
    // come back as a message of another type than ReplyMessage.
    const QDBusMessage reply = c.get().call(m, QDBus::Block, kStartMs);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    // The four-argument arg() fills all the places in one pass, so a "%1" inside the error text is
    // not replaced.
    error_ = QStringLiteral("%1.%2 on %3: %4").arg(interface, method, path, reply.errorMessage());
    return false;
}

void PrivateSystemBus::stop(pid_t* pid)
{
    // A service that was never started, or is already stopped, holds -1, so stopping twice does
    // nothing.
    if (*pid <= 0)
        return;
    ::kill(*pid, SIGTERM);
    reapProcess(*pid, 10000);
    *pid = -1;
}

} // namespace ovratest
