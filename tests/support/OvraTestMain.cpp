// Test main for every C++ test binary: a QCoreApplication on the main thread
// (the application thread of the library), and a Qt message handler that
// turns any warning into a test failure.
#include "QtMessageGuard.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    ovratest::QtMessageGuard::install();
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
