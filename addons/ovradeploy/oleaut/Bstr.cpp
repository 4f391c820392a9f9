// BSTR allocation. Each string is one heap block:
//
//   offset 0   4 bytes  unused, keeps the characters 8-byte aligned
//   offset 4   4 bytes  length of the characters in bytes (uint32, native order)
//   offset 8   n bytes  the characters (UTF-16 code units); the BSTR points here
//   then       2 bytes  a NUL code unit, not counted in the length; a string
//                       of odd byte length gets one more zero byte, so that a
//                       whole NUL code unit follows its last full unit too
//
// malloc aligns the block for any scalar, so the prefix sits right before the
// characters, as callers that read the length themselves expect.
// No state outside the block: safe from any thread on distinct strings.
#include "ovraoleauto.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kPrefixOffset = 4;
constexpr std::size_t kTrailerBytes = 3;

std::size_t unitCount(const OLECHAR* text)
{
    std::size_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

unsigned char* blockOf(BSTR text)
{
    return reinterpret_cast<unsigned char*>(text) - kHeaderBytes;
}

} // namespace

extern "C" {

BSTR OVRA_STDCALL SysAllocStringByteLen(const char* bytes, UINT length)
{
    // A UINT length always fits the 32-bit prefix; the block must fit size_t.
    const std::uint64_t total = kHeaderBytes + std::uint64_t(length) + kTrailerBytes;
    if (total > SIZE_MAX)
        return nullptr;

    auto* block = static_cast<unsigned char*>(std::malloc(std::size_t(total)));
    if (!block)
        return nullptr;
    const auto prefix = std::uint32_t(length);
    std::memset(block, 0, kPrefixOffset);
    std::memcpy(block + kPrefixOffset, &prefix, sizeof prefix);

    unsigned char* chars = block + kHeaderBytes;
    if (bytes)
        std::memcpy(chars, bytes, length);
    else
        std::memset(chars, 0, length);
    std::memset(chars + length, 0, kTrailerBytes);
    return reinterpret_cast<BSTR>(chars);
}

BSTR OVRA_STDCALL SysAllocStringLen(const OLECHAR* text, UINT length)
{
    // The byte count must fit the 32-bit prefix.
    const std::uint64_t byteLength = std::uint64_t(length) * sizeof(OLECHAR);
    if (byteLength > UINT32_MAX)
        return nullptr;
    return SysAllocStringByteLen(reinterpret_cast<const char*>(text), UINT(byteLength));
}

BSTR OVRA_STDCALL SysAllocString(const OLECHAR* text)
{
    if (!text)
        return nullptr;
    const std::size_t length = unitCount(text);
    if (length > UINT32_MAX)
        return nullptr;
    return SysAllocStringLen(text, UINT(length));
}

UINT OVRA_STDCALL SysStringByteLen(BSTR text)
{
    if (!text)
        return 0;
    std::uint32_t prefix;
    std::memcpy(&prefix, blockOf(text) + kPrefixOffset, sizeof prefix);
    return prefix;
}

UINT OVRA_STDCALL SysStringLen(BSTR text)
{
    return SysStringByteLen(text) / sizeof(OLECHAR);
}

// The new string is made before the old one goes, so a source inside the old
// string is still readable while it is copied.
int OVRA_STDCALL SysReAllocStringLen(BSTR* text, const OLECHAR* source, UINT length)
{
    if (!text)
        return 0;
    BSTR copy = SysAllocStringLen(source, length);
    if (!copy)
        return 0;
    SysFreeString(*text);
    *text = copy;
    return 1;
}

int OVRA_STDCALL SysReAllocString(BSTR* text, const OLECHAR* source)
{
    if (!text)
        return 0;
    if (!source) {
        SysFreeString(*text);
        *text = nullptr;
        return 1;
    }
    const std::size_t length = unitCount(source);
    if (length > UINT32_MAX)
        return 0;
    return SysReAllocStringLen(text, source, UINT(length));
}

void OVRA_STDCALL SysFreeString(BSTR text)
{
    if (text)
        std::free(blockOf(text));
}

} // extern "C"
