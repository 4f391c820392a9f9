// The creator reports an allocation failure as E_OUTOFMEMORY. This binary
// replaces the global operator new so that allocations can be made to fail.
#include "KitTestSupport.h"

#include "TestDeployment.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_failAllocations{false};
}

void* operator new(std::size_t size)
{
    if (g_failAllocations.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(AllocationFailureTest, CreatorReturnsOutOfMemoryAndMakesNothing)
{
    ovratest::TestDeployment deployment;
    void* object = reinterpret_cast<void*>(0x1234);
    g_failAllocations.store(true);
    const HRESULT hr = PyxGetKitClassObject(&CLSID_OvraResourceManager, &object);
    g_failAllocations.store(false);
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(object, reinterpret_cast<void*>(0x1234));
}

} // namespace
