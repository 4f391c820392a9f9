// Helpers shared by the oleaut tests: owning wrappers for BSTR and SAFEARRAY,
// conversion to std::u16string for readable comparisons, and a reading of the
// heap in use so that a test can see whether memory was given back.
// Main thread only, like the tests.
#pragma once

#include "ovraoleauto.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace oleauttest {

struct BstrFree {
    void operator()(OLECHAR* s) const { SysFreeString(s); }
};
using UniqueBstr = std::unique_ptr<OLECHAR, BstrFree>;

struct ArrayDestroy {
    void operator()(SAFEARRAY* a) const { SafeArrayDestroy(a); }
};
using UniqueArray = std::unique_ptr<SAFEARRAY, ArrayDestroy>;

inline std::vector<OLECHAR> units(std::u16string_view text)
{
    return std::vector<OLECHAR>(text.begin(), text.end());
}

// The whole string as its length prefix gives it, embedded NULs included.
inline std::u16string toU16(BSTR s)
{
    std::u16string out;
    for (UINT i = 0; i < SysStringLen(s); ++i)
        out.push_back(char16_t(s[i]));
    return out;
}

inline UniqueBstr makeBstr(std::u16string_view text)
{
    const auto u = units(text);
    return UniqueBstr(SysAllocStringLen(u.data(), UINT(u.size())));
}

// Bytes the allocator has handed out and not yet taken back, or nothing when
// the allocator keeps no such count (sanitizers and valgrind replace it).
inline std::optional<std::size_t> heapInUse()
{
#ifdef __GLIBC__
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#else
    return std::nullopt;
#endif
}

// True when heapInUse() follows real allocations in this process.
inline bool heapCountIsLive()
{
    const auto before = heapInUse();
    if (!before)
        return false;
    UniqueBstr probe(SysAllocStringLen(nullptr, 64 * 1024));
    const auto during = heapInUse();
    return probe && during && *during >= *before + 64 * 1024;
}

} // namespace oleauttest
