/*
 * Routes Qt's messages to stderr and turns those from warning level up into test failures.
 * MessageHandler::handle() first offers a warning to the live Expected objects, which add and
 * remove themselves in g_expected under g_mutex. What none of them claims fails the running test,
 * or is counted in g_outside when no test runs.
 */
#include "QtMessageGuard.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace ovratest {
namespace {

std::atomic<int> g_outside{0};
QMutex g_mutex;
QVector<QtMessageGuard::Expected*> g_expected; // guarded by g_mutex

} // namespace

bool QtMessageGuard::matchExpected(const char* category, const QString& text)
{
    QMutexLocker lock(&g_mutex);
    for (Expected* e : g_expected) {
        // The first match in order of construction takes the message, so with overlapping
        // expectations only the oldest one counts it.
        if (category != nullptr && std::strcmp(category, e->category_) == 0 && text.contains(e->fragment_)) {
            e->seen_.fetch_add(1);
            return true;
        }
    }
    return false;
}

struct MessageHandler {
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text);
};

void MessageHandler::handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fprintf(stderr, "qt: %s\n", bytes.constData());
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    // Only warnings can be expected; a critical message is reported even if its category and text
    // match.
    if (type == QtWarningMsg && QtMessageGuard::matchExpected(context.category, text))
        return;
    if (testing::UnitTest::GetInstance()->current_test_info() != nullptr)
        ADD_FAILURE() << "Qt printed: " << bytes.constData();
    else
        g_outside.fetch_add(1);
}

void QtMessageGuard::install() { qInstallMessageHandler(&MessageHandler::handle); }

int QtMessageGuard::warningsOutsideTests() { return g_outside.load(); }

// The category pointer is stored without a copy, so the string must outlive this object; a literal
// does.
QtMessageGuard::Expected::Expected(const char* category, const QString& fragment)
    : category_(category), fragment_(fragment)
{
    QMutexLocker lock(&g_mutex);
    g_expected.append(this);
}

QtMessageGuard::Expected::~Expected()
{
    QMutexLocker lock(&g_mutex);
    g_expected.removeAll(this);
}

} // namespace ovratest
