#include "QtMessageGuard.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

namespace ovratest {
namespace {

std::atomic<int> g_outside{0};

void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fprintf(stderr, "qt: %s\n", bytes.constData());
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    if (testing::UnitTest::GetInstance()->current_test_info() != nullptr)
        ADD_FAILURE() << "Qt printed: " << bytes.constData();
    else
        g_outside.fetch_add(1);
}

} // namespace

void QtMessageGuard::install() { qInstallMessageHandler(handler); }

int QtMessageGuard::warningsOutsideTests() { return g_outside.load(); }

} // namespace ovratest
