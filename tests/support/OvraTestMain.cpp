// Test main for every C++ test binary: a QCoreApplication on the main thread
// (the application thread of the library), and a Qt message handler that
// turns any warning into a test failure.
#include "QtMessageGuard.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    ovratest::QtMessageGuard::install();
    // Downloads ask the system bus about the network and battery: the
    // machine's own must not decide a test. Tests of those conditions start
    // a bus of their own (PrivateSystemBus).
    if (!qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS"))
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ovra-tests-have-no-system-bus");
    int result;
    {
        QCoreApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    // Warnings printed outside any test (static destruction, app teardown)
    // fail the run too.
    if (ovratest::QtMessageGuard::warningsOutsideTests() > 0)
        return 1;
    return result;
}
