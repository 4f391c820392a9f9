// The manager's own answer receiver for downloads of the configuration
// package, and the table of load requests waiting for it.
//
// While the package that carries the catalogue is missing, LoadResource parks
// each request here (an invoker in the requesting thread, holding the
// request's callback and load mode). When the download ends, OnResourceLoaded
// reloads the catalogue and hands every parked request on in key order, then
// arrival order, or answers each with failure. Thread contract: any thread;
// the table and the manager pointer are guarded by `mutex`, taken after the
// manager's requestLock and before its reloadLock (the compiler checks both).
#pragma once

#include "IOvraResourceManagerCallback.h"
#include "OvraResourceManager.h"
#include "UnknownAgent.h"

#include "sync/OvraMutex.h"

#include <map>
#include <string>
#include <vector>

namespace ovra {

class ZResourceTaskInvoker;

class OvradeployConfigCallBack : public IOvraResourceManagerCallback {
public:
    HRESULT OVRA_STDCALL QueryInterface(const IID& iid, void** object) override;

    // The end of a configuration download; only `success` is used. 0 when
    // handled, 1 when the manager is gone.
    HRESULT OVRA_STDCALL OnResourceLoaded(const char* name, bool success, const unsigned short* const* paths,
                                          int count) override;

    // Parks `invoker` under `name`.
    void park(const std::string& name, ZResourceTaskInvoker* invoker) OVRA_EXCLUDES(mutex);
    // Answers every parked request with failure and empties the table.
    void failAll() OVRA_EXCLUDES(mutex);
    size_t parkedCount() OVRA_EXCLUDES(mutex);

protected:
    OvradeployConfigCallBack() = default;
    // Requests still parked are answered with failure, so that neither they
    // nor their callbacks' references are lost.
    ~OvradeployConfigCallBack();

private:
    friend class OvraResourceManager;

    void failAllLocked() OVRA_REQUIRES(mutex);

    OvraMutex mutex OVRA_ACQUIRED_AFTER(manager->requestLock) OVRA_ACQUIRED_BEFORE(manager->reloadLock);
    // Keys in byte order, each list in arrival order; the invokers are not owned.
    std::map<std::string, std::vector<ZResourceTaskInvoker*>> PendingRequests OVRA_GUARDED_BY(mutex);
    OvraResourceManager* manager OVRA_GUARDED_BY(mutex) = nullptr; // not counted; null once detached
};

} // namespace ovra

// Callers name it unqualified.
using ovra::OvradeployConfigCallBack;
