#include "HostApplication.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

namespace {

int appArgc = 1;
char appName[] = "abi_host_in_c";
char* appArgv[] = {appName, nullptr};
QCoreApplication* app = nullptr;
int warnings = 0;

// Every message the library prints is shown; anything above debug fails the host.
void countMessage(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    std::fprintf(stderr, "Qt message: %s\n", qPrintable(text));
    if (type != QtDebugMsg && type != QtInfoMsg)
        ++warnings;
}

} // namespace

extern "C" {

void hostapp_start(void)
{
    qInstallMessageHandler(countMessage);
    if (!app)
        app = new QCoreApplication(appArgc, appArgv);
}

int hostapp_wait(int (*done)(void*), void* context, int timeout_ms)
{
    QEventLoop loop;
    QTimer tick; // wakes the wait so that the bound and the condition are re-checked
    tick.start(5);
    QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (done(context))
            return 1;
        if (deadline.hasExpired())
            return 0;
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
}

int hostapp_stop(void)
{
    delete app;
    app = nullptr;
    return warnings;
}

} // extern "C"
