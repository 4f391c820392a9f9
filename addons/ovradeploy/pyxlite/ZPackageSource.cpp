#include "host/ZPackageSource.h"

#include "HostRepositorySource.h"

#include "sync/OvraMutexLocker.h"

namespace zpluginconfig {
namespace {

struct SourceSlot {
    OvraMutex mutex;
    ZPackageSource* installed OVRA_GUARDED_BY(mutex) = nullptr; // not owned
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
    OvraMutexLocker lock(slot.mutex);
    slot.installed = source;
}

ZPackageSource* packageSource()
{
    SourceSlot& slot = sourceSlot();
    {
        OvraMutexLocker lock(slot.mutex);
        if (slot.installed)
            return slot.installed;
    }
    // None installed: the repository the host settings name, if any.
    return ovrarepo::hostRepositorySource();
}

} // namespace zpluginconfig
