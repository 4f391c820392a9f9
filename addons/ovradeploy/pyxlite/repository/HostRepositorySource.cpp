/*
 * Keeps one RepositoryPackageSource for the process, created on first use from the host settings
 * and dropped on request. g_mutex guards the pointer and the flag that stops the settings from
 * being read again.
 */
#include "HostRepositorySource.h"

#include "RepositoryPackageSource.h"
#include "RepositorySettings.h"

#include "host/zpluginconfig.h"
#include "sync/OvraMutexLocker.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

namespace ovrarepo {
namespace {

OvraMutex g_mutex;
QPointer<RepositoryPackageSource> g_source OVRA_GUARDED_BY(g_mutex);
bool g_settingsRead OVRA_GUARDED_BY(g_mutex) = false; // the settings were read and named no repository

// Runs on the source's own thread. Deletion waits for idle while fetches are in flight.
void retire(RepositoryPackageSource* source)
{
    if (source->fetchesInFlight() == 0)
        source->deleteLater();
    else
        QObject::connect(source, &RepositoryPackageSource::idle, source, &QObject::deleteLater);
}

} // namespace

ZPackageSource* hostRepositorySource()
{
    OvraMutexLocker lock(g_mutex);
    if (g_source)
        return g_source.data();
    QCoreApplication* app = QCoreApplication::instance();
    // The source becomes a child of the application, so it must be created on that thread; other
    // threads get null until it exists.
    if (g_settingsRead || app == nullptr || QThread::currentThread() != app->thread())
        return nullptr;
    const RepositorySettings settings = RepositorySettings::fromHostSettings();
    g_settingsRead = true;
    if (!settings.isUsable())
        return nullptr;
    // A child of the application, so that it goes before the event loop does.
    g_source = new RepositoryPackageSource(zpluginconfig::pluginRootPath(), settings, app);
    return g_source.data();
}

void dropHostRepositorySource()
{
    OvraMutexLocker lock(g_mutex);
    g_settingsRead = false;
    RepositoryPackageSource* source = g_source.data();
    // Cleared before retiring, so the next request can create a new source while the old one
    // finishes its fetches.
    g_source = nullptr;
    if (source == nullptr)
        return;
    if (QThread::currentThread() == source->thread())
        retire(source);
    else
        QMetaObject::invokeMethod(source, [source] { retire(source); }, Qt::QueuedConnection);
}

} // namespace ovrarepo
