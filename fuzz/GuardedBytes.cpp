/*
 * Maps whole pages with an inaccessible one behind them and copies each input flush against it.
 * Returned arrays share this mapping, so the object must outlive them.
 */
#include "GuardedBytes.h"

#include "FuzzSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace ovrafuzz {

GuardedBytes::GuardedBytes(size_t capacity)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
    readable_ = (capacity + page - 1) / page * page;
    mapped_ = readable_ + page;
    void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    require(p != MAP_FAILED, "cannot map the guarded buffer");
    region_ = static_cast<char*>(p);
    require(mprotect(region_ + readable_, page, PROT_NONE) == 0, "cannot protect the guard page");
}

GuardedBytes::~GuardedBytes()
{
    munmap(region_, mapped_);
}

QByteArray GuardedBytes::place(const uint8_t* data, size_t size)
{
    if (size > readable_)
        return QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
    char* start = region_ + readable_ - size;
    if (size > 0)
        std::memcpy(start, data, size);
    // fromRawData does not copy, so the array's end stays at the guard page.
    return QByteArray::fromRawData(start, static_cast<int>(size));
}

} // namespace ovrafuzz
