// Shared pieces of the manager tests: obtaining a manager through the
// export, as a host does, and the catalogues the tests install.
#pragma once

#include "kit/IOvraResourceManager.h"
#include "kit/OvraKitEntryPoint.h"
#include "kit/OvraResourceManager.h"

#include <gtest/gtest.h>

namespace ovratest {

// A manager with the one reference the creator hands out.
inline OvraResourceManager* createManager()
{
    void* object = nullptr;
    EXPECT_EQ(PyxGetKitClassObject(&CLSID_OvraResourceManager, &object), S_OK);
    return static_cast<OvraResourceManager*>(static_cast<IOvraResourceManager*>(object));
}

// Releases a manager at the end of a scope.
struct ManagerRef {
    explicit ManagerRef(OvraResourceManager* m = createManager()) : manager(m) {}
    ~ManagerRef()
    {
        if (manager)
            manager->Release();
    }
    ManagerRef(const ManagerRef&) = delete;
    ManagerRef& operator=(const ManagerRef&) = delete;
    OvraResourceManager* operator->() const { return manager; }
    OvraResourceManager* get() const { return manager; }
    OvraResourceManager* manager;
};

} // namespace ovratest
