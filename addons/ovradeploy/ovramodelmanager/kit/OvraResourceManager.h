// The resource manager handed to the host: owns the catalogue, the
// architecture it is read under, the load mode of new requests and its
// configuration callback, and routes path queries and load requests.
//
// Thread contract: every interface method from any thread. Locks, always in
// this order (the compiler checks it where one function takes two):
// requestLock (all of LoadResource; SetLoadMode), the configuration
// callback's mutex, reloadLock (reloads write; lookups and hand-overs read),
// the catalogue's own lock. None is held while a queued call is delivered or
// a client callback runs.
#pragma once

#include "IOvraLoadOutcome.h"
#include "IOvraResourceManager.h"
#include "OvraRef.h"
#include "UnknownAgent.h"
#include "catalog/CatalogResult.h"
#include "catalog/ResourceCatalog.h"

#include "sync/OvraReadWriteLock.h"
#include "sync/OvraThreadAnnotations.h"

#include <atomic>
#include <memory>
#include <string>

namespace ovra {

class OvradeployConfigCallBack;
class ZResourceTaskInvoker;

// IOvraResourceManager first: its method table is the object's own, at the
// address the host was given; IOvraLoadOutcome's follows.
class OvraResourceManager : public IOvraResourceManager, public IOvraLoadOutcome {
public:
    HRESULT OVRA_STDCALL QueryInterface(const IID& iid, void** object) override;
    // One count for both interfaces (UnknownAgent's); declared here so that
    // a call through the class names one function.
    ULONG OVRA_STDCALL AddRef() override = 0;
    ULONG OVRA_STDCALL Release() override = 0;
    HRESULT OVRA_STDCALL GetLastOutcome(const char* name, int32_t* category, int32_t* code, BSTR* message) override;
    bool OVRA_STDCALL GetResourcePaths(const char* name, SAFEARRAY** folders, BSTR* runConfigPath) override;
    HRESULT OVRA_STDCALL LoadResource(const char* name, IOvraResourceManagerCallback* callback) override;
    bool OVRA_STDCALL SetArchitecture(const char* architecture) override;
    void OVRA_STDCALL SetLoadMode(OvraModelLoadMode mode) override;

    // Empties the catalogue and fills it again from config.json of the
    // configuration package. Takes reloadLock itself.
    CatalogResult ReloadCatalog() OVRA_EXCLUDES(reloadLock);

    // Hand a request to the download object. DispatchLoad: on the application
    // thread, answered there. QueueLoad: from any thread, answered through the
    // invoker; a request that cannot be handed over is answered with failure.
    void DispatchLoad(const std::string& name, IOvraResourceManagerCallback* callback, OvraModelLoadMode mode)
        OVRA_EXCLUDES(reloadLock);
    void QueueLoad(const std::string& name, ZResourceTaskInvoker* invoker, OvraModelLoadMode mode)
        OVRA_EXCLUDES(reloadLock);
    // Starts fetching the configuration package for `configCallback`: true
    // when started or posted, false when it could not be.
    [[nodiscard]] bool StartConfigDownload(IOvraResourceManagerCallback* configCallback);

    // For tests and tools: the catalogue's current keys, and whether a
    // configuration download is under way.
    std::string catalogArchitecture() OVRA_EXCLUDES(reloadLock);
    bool isConfigDownloading() const { return configDownloading.load(); }
    OvraModelLoadMode currentLoadMode() OVRA_EXCLUDES(requestLock);
    // Requests waiting for the configuration package, and the receiver of
    // its downloads (not counted).
    size_t parkedRequestCount();
    IOvraResourceManagerCallback* configurationCallback() const;

protected:
    OvraResourceManager();
    virtual ~OvraResourceManager();

private:
    friend class OvradeployConfigCallBack;

    static bool onApplicationThread();

    // Made once in the constructor, released after the destructor's body.
    OvraRef<UnknownAgent<OvradeployConfigCallBack>> configCallback;
    std::atomic<bool> configDownloading{false};

    OvraReadWriteLock requestLock;
    OvraModelLoadMode loadMode OVRA_GUARDED_BY(requestLock) = OvraModelLoadDownloadAllowed;

    // After the configuration callback's mutex too: see its own declaration.
    OvraReadWriteLock reloadLock OVRA_ACQUIRED_AFTER(requestLock) OVRA_ACQUIRED_BEFORE(catalog->catalogLock);
    // Replaced only by the destructor; its contents change under its own lock.
    std::unique_ptr<ResourceCatalog> catalog OVRA_GUARDED_BY(reloadLock);
    std::string architecture OVRA_GUARDED_BY(reloadLock);
};

} // namespace ovra

// Callers name it unqualified.
using ovra::OvraResourceManager;
