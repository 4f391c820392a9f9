// A system bus of the test's own: a dbus-daemon with a configuration in a
// private temporary folder, listening on a socket there, its address put in
// DBUS_SYSTEM_BUS_ADDRESS of this process (and of processes it starts), and
// NetworkManager and UPower stood in for by python3-dbusmock's templates on
// it. Every process is started here and stopped by its pid; the previous
// DBUS_SYSTEM_BUS_ADDRESS comes back when the bus goes.
//
// Thread contract: the test's thread.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QVariant>

#include <sys/types.h>

namespace ovratest {

class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    // Starts the bus and waits, bounded, until it takes connections; false
    // with errorString().
    [[nodiscard]] bool start();
    // Starts the NetworkManager or UPower mock and waits until it owns its
    // name. NetworkManager gets a Metered property (NMMetered, 0: unknown).
    [[nodiscard]] bool startNetworkManager();
    [[nodiscard]] bool startUPower();
    void stopNetworkManager();
    void stopUPower();

    // NetworkManager's Metered; UPower's OnBattery and the display
    // device's Percentage. False with errorString().
    [[nodiscard]] bool setMetered(uint value);
    [[nodiscard]] bool setBattery(bool onBattery, double percent);

    QString address() const { return address_; }
    QString errorString() const { return error_; }
    // The folder for the daemon's and the mocks' output.
    QString dir() const { return tmp_.path(); }

    // The dbusmock interpreter: $OVRA_PYTHON3, else /usr/bin/python3 (the
    // one the Debian package installs into).
    static QString python();

private:
    [[nodiscard]] bool startMock(const char* templateName, const QString& busName, pid_t* pid);
    [[nodiscard]] bool call(const QString& service, const QString& path, const QString& interface, const QString& method,
                            const QVariantList& arguments);
    void stop(pid_t* pid);

    QTemporaryDir tmp_;
    QString address_;
    QByteArray previousAddress_;
    bool hadPreviousAddress_ = false;
    pid_t daemon_ = -1;
    pid_t networkManager_ = -1;
    pid_t upower_ = -1;
    QString error_;
};

} // namespace ovratest
