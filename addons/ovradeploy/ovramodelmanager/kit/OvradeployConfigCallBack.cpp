#include "OvradeployConfigCallBack.h"

#include "IOvraResourceManager.h"
#include "OvraResourceManager.h"
#include "QuerySingleInterface.h"
#include "catalog/CatalogLog.h"
#include "delivery/ZResourceTaskInvoker.h"
#include "sync/OvraMutexLocker.h"

#include <QString>

#include <exception>

namespace ovra {

OvradeployConfigCallBack::~OvradeployConfigCallBack()
{
    // The last reference: nobody else can reach the table any more.
    failAllLocked();
}

HRESULT OvradeployConfigCallBack::QueryInterface(const IID& iid, void** object)
{
    return querySingleInterface(static_cast<IOvraResourceManagerCallback*>(this), IID_IOvraResourceManagerCallback, iid, object);
}

HRESULT OvradeployConfigCallBack::OnResourceLoaded(const char*, bool success, const unsigned short* const*, int)
{
    OvraMutexLocker lock(mutex);
    // Once detached there is no manager to queue with, so the parked requests stay in the table
    // for failAll or the destructor.
    if (!manager)
        return 1;
    // An exception must not skip the drain below, or the parked requests would go on waiting. It
    // is logged, and they are handed to QueueLoad all the same.
    try {
        if (success)
            (void)manager->ReloadCatalog(); // a catalogue that still fails answers every request with failure
    } catch (const std::exception& e) {
        qCDebug(ovraCatalogLog) << "reload after the configuration download failed:" << e.what();
    } catch (...) {
        qCDebug(ovraCatalogLog) << "reload after the configuration download failed with an unknown exception";
    }
    // Cleared before draining: a request parked from now on either is
    // drained below or starts a new download itself.
    manager->configDownloading.store(false);
    for (auto& [name, invokers] : PendingRequests) {
        for (ZResourceTaskInvoker* invoker : invokers) {
            if (success)
                manager->QueueLoad(name, invoker, invoker->loadMode());
            else
                ZResourceTaskInvoker::postAnswer(invoker, QString::fromUtf8(name.c_str()), false, {});
        }
    }
    PendingRequests.clear();
    return 0;
}

void OvradeployConfigCallBack::park(const std::string& name, ZResourceTaskInvoker* invoker)
{
    OvraMutexLocker lock(mutex);
    PendingRequests[name].push_back(invoker);
}

void OvradeployConfigCallBack::failAll()
{
    OvraMutexLocker lock(mutex);
    failAllLocked();
}

void OvradeployConfigCallBack::failAllLocked()
{
    for (auto& [name, invokers] : PendingRequests) {
        for (ZResourceTaskInvoker* invoker : invokers)
            ZResourceTaskInvoker::postAnswer(invoker, QString::fromUtf8(name.c_str()), false, {});
    }
    PendingRequests.clear();
}

size_t OvradeployConfigCallBack::parkedCount()
{
    OvraMutexLocker lock(mutex);
    size_t n = 0;
    // Counts requests, not names: two invokers under one name and one under another give 3.
    for (const auto& entry : PendingRequests)
        n += entry.second.size();
    return n;
}

} // namespace ovra
