#include "ZPackageSource.h"

#ifdef PYXLITE_HAS_REPOSITORY
#include "HostRepositorySource.h"
#endif

#include <mutex>

namespace zpluginconfig {
namespace {

struct SourceSlot {
    std::mutex mutex;
    ZPackageSource* installed = nullptr; // guarded by mutex; not owned
};

SourceSlot& sourceSlot()
{
    static SourceSlot slot;
    return slot;
}

} // namespace

void setPackageSource(ZPackageSource* source)
{
    SourceSlot& slot = sourceSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.installed = source;
}

ZPackageSource* packageSource()
{
    SourceSlot& slot = sourceSlot();
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (slot.installed)
            return slot.installed;
    }
#ifdef PYXLITE_HAS_REPOSITORY
    // None installed: the repository the host settings name, if any.
    return ovrarepo::hostRepositorySource();
#else
    return nullptr;
#endif
}

} // namespace zpluginconfig
