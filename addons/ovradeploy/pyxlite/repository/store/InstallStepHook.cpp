/*
 * Keeps one process-wide function behind a mutex and calls it with each step's name.
 */
#include "InstallStepHook.h"

#include "sync/OvraMutexLocker.h"

namespace ovrarepo {
namespace {

OvraMutex g_mutex;
InstallStepHook g_hook OVRA_GUARDED_BY(g_mutex);

} // namespace

void setInstallStepHook(InstallStepHook hook)
{
    OvraMutexLocker lock(g_mutex);
    g_hook = std::move(hook);
}

void installStep(const char* step)
{
    InstallStepHook hook;
    {
        OvraMutexLocker lock(g_mutex);
        // Copied so that the hook runs unlocked and may itself replace the hook.
        hook = g_hook;
    }
    if (hook)
        hook(step);
}

} // namespace ovrarepo
