// The resource manager's interface, as the host sees it.
//
// Obtained from PyxGetKitClassObject (OvraKitEntryPoint.h) with
// CLSID_OvraResourceManager, with one reference, the caller's. The method
// table is used by position: QueryInterface, AddRef, Release,
// GetResourcePaths, LoadResource, SetArchitecture, SetLoadMode. Every method
// may be called from any thread.
//
// Binary form on Linux x86_64: the System V AMD64 calling convention (there
// is no stdcall); each method is a function whose first argument is the
// interface pointer (`this`), followed by the declared arguments. HRESULT is
// int32_t, ULONG uint32_t, bool one byte, OvraModelLoadMode int32_t. Names go
// in as UTF-8; paths come out as UTF-16 (OLECHAR, 16-bit: char16_t holds the
// same units; wchar_t is 4 bytes on Linux and does not).
//
// Release with loads in flight: requests already handed to the download
// service are still fetched and answered, each holding its own reference on
// its callback; requests still waiting for the configuration package are
// answered with failure once that download has ended. Keep the library
// loaded (no dlclose) until every callback has been answered and released.
//
// Included from C, this header declares the same table as a struct of
// function pointers (IOvraResourceManagerVtbl, reached through the object's
// lpVtbl), with IOvraResourceManager_Method(This, ...) macros for the calls,
// as COM headers offer them; the class and interface ids are then static
// constants of each file that includes it.
#pragma once

#include "IOvraResourceManagerCallback.h"
#include "ovraoleauto.h"
#include "ovracom.h"

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdbool.h>
#include <stdint.h>
#endif

// {21790D86-6ECA-482C-8AA5-DECA3B4C8F68}: the class and its interface share it.
OVRA_DEFINE_IID(CLSID_OvraResourceManager, 0x21790D86, 0x6ECA, 0x482C, 0x8A, 0xA5, 0xDE, 0xCA, 0x3B, 0x4C, 0x8F, 0x68);
OVRA_DEFINE_IID(IID_IOvraResourceManager, 0x21790D86, 0x6ECA, 0x482C, 0x8A, 0xA5, 0xDE, 0xCA, 0x3B, 0x4C, 0x8F, 0x68);

#ifndef _WIN32
// {00000000-0000-0000-C000-000000000046}
OVRA_DEFINE_IID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
#endif

// LoadResource's status for a request that waits for the catalogue package
// whose download could not be started: S_FALSE's value, a success code, since
// the request was still accepted and its callback is answered (with failure).
#ifdef __cplusplus
inline constexpr HRESULT OVRA_S_CONFIG_DOWNLOAD_NOT_STARTED = S_FALSE;
#else
#define OVRA_S_CONFIG_DOWNLOAD_NOT_STARTED S_FALSE
#endif

// How a load request may obtain its packages. 32 bits wide; values outside
// the two named ones are carried unchanged and treated as download allowed.
#ifdef __cplusplus
enum OvraModelLoadMode : int32_t {
    OvraModelLoadDownloadAllowed = 0,
    OvraModelLoadInstalledOnly = 1,
};
#else
typedef int32_t OvraModelLoadMode;
enum { OvraModelLoadDownloadAllowed = 0, OvraModelLoadInstalledOnly = 1 };
#endif

#ifdef __cplusplus
struct IOvraResourceManager : IUnknown {
    // The installed folders of the resource's packages (native separators),
    // and its run-configuration file. True only when all exist; then the
    // caller owns both results and frees them: `*folders` (a vector of BSTR)
    // with SafeArrayDestroy, which frees the strings in it too, and
    // `*runConfigPath` with SysFreeString. On false nothing is allocated and
    // both outputs are left as they were. Never fetches.
    virtual bool OVRA_STDCALL GetResourcePaths(const char* name, SAFEARRAY** folders, BSTR* runConfigPath) = 0;

    // Fetches the resource's packages; the answer arrives later through
    // `callback`, never inside this call. Loads need the host's Qt 5
    // QCoreApplication (the downloads run on its thread) and a Qt event loop
    // in the calling thread, which receives the answer; a request made on the
    // application thread is answered there. The library holds a reference on
    // `callback` (AddRef) from this call until the answer has been delivered,
    // and releases it then; the host keeps the object alive while its count
    // is above the host's own. With a null callback nothing is answered and
    // the thread need not run a loop.
    // E_FAIL for a null or empty name, and at once in a process that has a
    // Qt 6 core library loaded and no Qt 5 application object (a Qt 6 host,
    // whose loads could never be answered; a warning under ovra.delivery
    // says so, once per process); OVRA_S_CONFIG_DOWNLOAD_NOT_STARTED
    // (S_FALSE) when the request waits for the catalogue package, whose
    // download could not be started (no application object yet: a later
    // request, once it exists, starts it).
    virtual HRESULT OVRA_STDCALL LoadResource(const char* name, IOvraResourceManagerCallback* callback) = 0;

    // Selects the catalogue's architecture key (empty keeps the current one)
    // and reloads it. True when the reload succeeded.
    virtual bool OVRA_STDCALL SetArchitecture(const char* architecture) = 0;

    // The load mode of later requests.
    virtual void OVRA_STDCALL SetLoadMode(OvraModelLoadMode mode) = 0;

protected:
    ~IOvraResourceManager() = default;
};
#else
typedef struct IOvraResourceManager IOvraResourceManager;
typedef struct IOvraResourceManagerVtbl {
    HRESULT(OVRA_STDCALL* QueryInterface)(IOvraResourceManager* This, const IID* iid, void** object);
    ULONG(OVRA_STDCALL* AddRef)(IOvraResourceManager* This);
    ULONG(OVRA_STDCALL* Release)(IOvraResourceManager* This);
    bool(OVRA_STDCALL* GetResourcePaths)(IOvraResourceManager* This, const char* name, SAFEARRAY** folders,
                                         BSTR* runConfigPath);
    HRESULT(OVRA_STDCALL* LoadResource)(IOvraResourceManager* This, const char* name,
                                        IOvraResourceManagerCallback* callback);
    bool(OVRA_STDCALL* SetArchitecture)(IOvraResourceManager* This, const char* architecture);
    void(OVRA_STDCALL* SetLoadMode)(IOvraResourceManager* This, OvraModelLoadMode mode);
} IOvraResourceManagerVtbl;
struct IOvraResourceManager {
    const IOvraResourceManagerVtbl* lpVtbl;
};

#define IOvraResourceManager_QueryInterface(This, iid, object) ((This)->lpVtbl->QueryInterface(This, iid, object))
#define IOvraResourceManager_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IOvraResourceManager_Release(This) ((This)->lpVtbl->Release(This))
#define IOvraResourceManager_GetResourcePaths(This, name, folders, runConfigPath)                                      \
    ((This)->lpVtbl->GetResourcePaths(This, name, folders, runConfigPath))
#define IOvraResourceManager_LoadResource(This, name, callback) ((This)->lpVtbl->LoadResource(This, name, callback))
#define IOvraResourceManager_SetArchitecture(This, architecture) ((This)->lpVtbl->SetArchitecture(This, architecture))
#define IOvraResourceManager_SetLoadMode(This, mode) ((This)->lpVtbl->SetLoadMode(This, mode))
#endif
