// The library's one export and its class table.
#include "IOvraResourceManager.h"
#include "OvraResourceManager.h"
#include "UnknownAgent.h"

#include <new>

#if defined(_WIN32)
#define OVRA_KIT_EXPORT extern "C" __declspec(dllexport)
#else
#define OVRA_KIT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using Creator = HRESULT (*)(void** object);

HRESULT createResourceManager(void** object)
{
    if (!object)
        return E_POINTER;
    try {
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
    for (const ClassRow& row : kClassTable) {
        if (IsEqualGUID(*classId, row.classId))
            return row.create(object);
    }
    return E_NOINTERFACE;
}
