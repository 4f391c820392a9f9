// The export, the class table, reference counting and QueryInterface.
#include "KitTestSupport.h"

#include "TestDeployment.h"

#include <cstring>

namespace {

using ovratest::createManager;

// Calls the exported creator and then the manager's own AddRef, Release and QueryInterface,
// checking result codes, output pointers and the counts returned. The tests that make a manager
// give back every reference they took, and the last Release returning 0 confirms that the count
// was balanced.
class KitEntryPointTest : public testing::Test {
protected:
    ovratest::TestDeployment deployment; // no catalogue: managers are made all the same
};

TEST_F(KitEntryPointTest, ClassIdDifferingInAnyByteIsUnknownAndLeavesTheOutputAlone)
{
    // Flips the lowest bit of one byte at a time, so a comparison that skipped part of the 16-byte
    // identifier would accept one of these.
    for (size_t byte = 0; byte < sizeof(GUID); ++byte) {
        SCOPED_TRACE(byte);
        GUID id = CLSID_OvraResourceManager;
        reinterpret_cast<unsigned char*>(&id)[byte] ^= 0x01;
        // A marker address that is compared but never dereferenced; finding it unchanged proves
        // that the failing call did not write the output.
        void* object = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(PyxGetKitClassObject(&id, &object), E_NOINTERFACE);
        EXPECT_EQ(object, reinterpret_cast<void*>(0x1234));
    }
    // A real interface identifier, but not one of a class that can be created.
    GUID callbackId = IID_IOvraResourceManagerCallback;
    void* object = nullptr;
    EXPECT_EQ(PyxGetKitClassObject(&callbackId, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
}

TEST_F(KitEntryPointTest, NullArgumentsAreRefusedWithEPointer)
{
    EXPECT_EQ(PyxGetKitClassObject(&CLSID_OvraResourceManager, nullptr), E_POINTER);
    void* object = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(PyxGetKitClassObject(nullptr, &object), E_POINTER);
    EXPECT_EQ(object, reinterpret_cast<void*>(0x1234));
}

TEST_F(KitEntryPointTest, FreshManagerCountsFromOneAndDiesAtZero)
{
    IOvraResourceManager* manager = createManager();
    ASSERT_NE(manager, nullptr);
    // AddRef and Release return the new count, so the values go 1, 2, 1, 0.
    EXPECT_EQ(manager->AddRef(), 2u);
    EXPECT_EQ(manager->Release(), 1u);
    EXPECT_EQ(manager->Release(), 0u);
}

TEST_F(KitEntryPointTest, EachCallMakesAnIndependentManager)
{
    IOvraResourceManager* first = createManager();
    IOvraResourceManager* second = createManager();
    EXPECT_NE(first, second);
    EXPECT_EQ(first->Release(), 0u);
    // Still counts from one after the first manager is gone, so the two share no count.
    EXPECT_EQ(second->AddRef(), 2u);
    EXPECT_EQ(second->Release(), 1u);
    EXPECT_EQ(second->Release(), 0u);
}

TEST_F(KitEntryPointTest, QueryInterfaceGivesOnePointerForBothIdentifiersAndCountsIt)
{
    IOvraResourceManager* manager = createManager();
    void* asUnknown = nullptr;
    void* asManager = nullptr;
    // Each successful query adds a reference: 1 becomes 2, then 3, and three Releases are needed.
    ASSERT_EQ(manager->QueryInterface(IID_IUnknown, &asUnknown), S_OK);
    ASSERT_EQ(manager->QueryInterface(IID_IOvraResourceManager, &asManager), S_OK);
    EXPECT_EQ(asUnknown, static_cast<void*>(manager));
    EXPECT_EQ(asManager, static_cast<void*>(manager));
    EXPECT_EQ(manager->Release(), 2u);
    EXPECT_EQ(manager->Release(), 1u);
    EXPECT_EQ(manager->Release(), 0u);
}

TEST_F(KitEntryPointTest, QueryInterfaceForOtherInterfacesFailsWithNullOutput)
{
    IOvraResourceManager* manager = createManager();
    void* object = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(manager->QueryInterface(IID_IOvraResourceManagerCallback, &object), E_NOINTERFACE);
    // The creator leaves the output alone on failure, whereas QueryInterface sets it to null.
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(manager->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // Reaching 0 at once shows that neither failed query took a reference.
    EXPECT_EQ(manager->Release(), 0u);
}

} // namespace
