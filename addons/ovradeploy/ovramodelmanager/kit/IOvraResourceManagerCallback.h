// The interface through which a load request is answered.
//
// A host client implements it and passes it to LoadResource. OnResourceLoaded
// runs in the thread that made the request, or on the application thread for
// requests made there; the same object may thus be called, and counted, on
// several threads. Everything passed in is valid only during the call.
#pragma once

#include "ovracom.h"

// {FD750A24-A46A-45C3-BF9A-26CE16398337}
inline constexpr IID IID_IOvraResourceManagerCallback = {
    0xFD750A24, 0xA46A, 0x45C3, {0xBF, 0x9A, 0x26, 0xCE, 0x16, 0x39, 0x83, 0x37}};

struct IOvraResourceManagerCallback : IUnknown {
    // `name`: the request's resource name (UTF-8). `paths`: `count` folders as
    // NUL-terminated UTF-16; null or an empty array when `count` is 0. The
    // result is ignored.
    virtual HRESULT OVRA_STDCALL OnResourceLoaded(const char* name, bool success,
                                                  const unsigned short* const* paths, int count) = 0;

protected:
    ~IOvraResourceManagerCallback() = default;
};
