#include "ZPackageSource.h"

#include <mutex>

ZPackageSource::~ZPackageSource() = default;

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
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.installed)
        return slot.installed;
    // No source installed: this is where the default source, built from the
    // host settings on first use, is to be returned once pyxlite has one.
    return nullptr;
}

} // namespace zpluginconfig
