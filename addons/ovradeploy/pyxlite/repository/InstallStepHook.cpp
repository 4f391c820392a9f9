/*
 * Keeps one process-wide hook under a mutex; installStep() calls a copy after unlocking, so a hook
 * may itself call setInstallStepHook().
 */
#include "InstallStepHook.h"

#include <QMutex>

namespace ovrarepo {
namespace {

QMutex g_mutex;
InstallStepHook g_hook;

} // namespace

void setInstallStepHook(InstallStepHook hook)
{
    QMutexLocker lock(&g_mutex);
    g_hook = std::move(hook);
}

void installStep(const char* step)
{
    InstallStepHook hook;
    {
        QMutexLocker lock(&g_mutex);
        hook = g_hook;
    }
    if (hook)
        hook(step);
}

} // namespace ovrarepo
