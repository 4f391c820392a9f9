// The component's one export, for hosts that link libovramodelmanager or
// resolve the symbol themselves after dlopen().
//
//   void* object = nullptr;
//   if (PyxGetKitClassObject(&CLSID_OvraResourceManager, &object) == S_OK) {
//       auto* manager = static_cast<IOvraResourceManager*>(object); // count 1, the caller's
//       ...
//       manager->Release();
//   }
//
// From C: IOvraResourceManager* manager = NULL;
//   PyxGetKitClassObject(&CLSID_OvraResourceManager, (void**)&manager), then
//   IOvraResourceManager_Release(manager).
//
// Each successful call makes a new, independent manager. E_NOINTERFACE for
// any other class id (object untouched), E_POINTER for a null object. Any
// thread, at any time.
#pragma once

#include "IOvraResourceManager.h"
#include "ovracom.h"

#ifdef __cplusplus
#define OVRA_KIT_EXTERN extern "C"
#else
#define OVRA_KIT_EXTERN extern
#endif
#if defined(_WIN32)
#define OVRA_KIT_EXPORT OVRA_KIT_EXTERN __declspec(dllexport)
#elif defined(OVRA_KIT_BUILD)
#define OVRA_KIT_EXPORT OVRA_KIT_EXTERN __attribute__((visibility("default")))
#else
#define OVRA_KIT_EXPORT OVRA_KIT_EXTERN
#endif

// The class id CLSID_OvraResourceManager is declared with the interface.
OVRA_KIT_EXPORT HRESULT OVRA_STDCALL PyxGetKitClassObject(const GUID* classId, void** object);

// The export's type, for dlsym().
typedef HRESULT(OVRA_STDCALL* PyxGetKitClassObjectFunction)(const GUID* classId, void** object);
