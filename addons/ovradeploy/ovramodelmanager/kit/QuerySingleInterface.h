// QueryInterface for an object that implements one interface besides
// IUnknown: both identifiers give the same pointer, with a reference taken.
// Thread contract: as the object's AddRef.
#pragma once

#include "IOvraResourceManager.h"

namespace ovra {

template <class Interface>
HRESULT querySingleInterface(Interface* self, const IID& own, const IID& wanted, void** object)
{
    if (!object)
        return E_POINTER;
    if (IsEqualGUID(wanted, IID_IUnknown) || IsEqualGUID(wanted, own)) {
        *object = self;
        self->AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

} // namespace ovra

// Callers name it unqualified.
using ovra::querySingleInterface;
