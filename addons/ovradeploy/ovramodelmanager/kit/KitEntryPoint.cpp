// The library's one export and its class table.
#define OVRA_KIT_BUILD 1
#include "OvraKitEntryPoint.h"
#include "OvraResourceManager.h"
#include "UnknownAgent.h"

#include <new>

namespace {

using Creator = HRESULT (*)(void** object);

HRESULT createResourceManager(void** object)
{
    if (!object)
        return E_POINTER;
    // No exception may leave through the C export, so whatever the manager's constructor throws
    // becomes an HRESULT here, with `*object` left unwritten.
    try {
        // The cast comes before the conversion to void*, because the host casts that pointer
        // straight back to IOvraResourceManager*.
        auto* manager = new UnknownAgent<OvraResourceManager>();
        *object = static_cast<IOvraResourceManager*>(manager);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

struct ClassRow {
    CLSID classId;
    Creator create;
};

constexpr ClassRow kClassTable[] = {
    {CLSID_OvraResourceManager, &createResourceManager},
};

} // namespace

OVRA_KIT_EXPORT HRESULT OVRA_STDCALL PyxGetKitClassObject(const GUID* classId, void** object)
{
    if (!classId)
        return E_POINTER;
    // A null `object` is tested only by the matching row's creator; an unknown id gives
    // E_NOINTERFACE even then.
    for (const ClassRow& row : kClassTable) {
        if (IsEqualGUID(*classId, row.classId))
            return row.create(object);
    }
    return E_NOINTERFACE;
}
