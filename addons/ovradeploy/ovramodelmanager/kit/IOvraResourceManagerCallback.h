// The interface through which a load request is answered.
//
// A host client implements it and passes it to LoadResource. OnResourceLoaded
// runs in the thread that made the request (from that thread's Qt event loop),
// or on the application thread for requests made there; the same object may
// thus be called, and counted, on several threads, so AddRef and Release must
// be thread-safe. The library holds a reference from LoadResource until the
// answer is delivered. Everything passed in is valid only during the call:
// copy what you keep, and free nothing.
//
// Its method table may be written in C: QueryInterface, AddRef, Release,
// OnResourceLoaded, each taking the object pointer first (System V calling
// convention on Linux x86_64); `success` is a one-byte bool, `count` int32_t,
// the paths UTF-16 (16-bit units, not wchar_t). Included from C, this header
// declares that table (IOvraResourceManagerCallbackVtbl): a C host's object
// starts with a pointer to its own filled-in table.
#pragma once

#include "ovracom.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

// {FD750A24-A46A-45C3-BF9A-26CE16398337}
OVRA_DEFINE_IID(IID_IOvraResourceManagerCallback, 0xFD750A24, 0xA46A, 0x45C3, 0xBF, 0x9A, 0x26, 0xCE, 0x16, 0x39, 0x83,
                0x37);

#ifdef __cplusplus
struct IOvraResourceManagerCallback : IUnknown {
    // `name`: the request's resource name (UTF-8). `paths`: `count` folders as
    // NUL-terminated UTF-16; null or an empty array when `count` is 0. The
    // result is ignored.
    virtual HRESULT OVRA_STDCALL OnResourceLoaded(const char* name, bool success,
                                                  const unsigned short* const* paths, int count) = 0;

protected:
    ~IOvraResourceManagerCallback() = default;
};
#else
typedef struct IOvraResourceManagerCallback IOvraResourceManagerCallback;
typedef struct IOvraResourceManagerCallbackVtbl {
    HRESULT(OVRA_STDCALL* QueryInterface)(IOvraResourceManagerCallback* This, const IID* iid, void** object);
    ULONG(OVRA_STDCALL* AddRef)(IOvraResourceManagerCallback* This);
    ULONG(OVRA_STDCALL* Release)(IOvraResourceManagerCallback* This);
    HRESULT(OVRA_STDCALL* OnResourceLoaded)(IOvraResourceManagerCallback* This, const char* name, bool success,
                                            const unsigned short* const* paths, int count);
} IOvraResourceManagerCallbackVtbl;
struct IOvraResourceManagerCallback {
    const IOvraResourceManagerCallbackVtbl* lpVtbl;
};
#endif
