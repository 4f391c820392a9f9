// BSTR allocation. Each string is one heap block:
//
//   offset 0   4 bytes  unused, keeps the characters 8-byte aligned
//   offset 4   4 bytes  length of the characters in bytes (uint32, native order)
//   offset 8   n * 2    the UTF-16 code units; the BSTR points here
//   then       2 bytes  a NUL code unit, not counted in the length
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

unsigned char* blockOf(BSTR text)
{
    return reinterpret_cast<unsigned char*>(text) - kHeaderBytes;
}

} // namespace

extern "C" {

BSTR OVRA_STDCALL SysAllocStringLen(const OLECHAR* text, UINT length)
{
    // The byte length must fit the 32-bit prefix.
    const std::uint64_t byteLength = std::uint64_t(length) * sizeof(OLECHAR);
    if (byteLength > UINT32_MAX)
        return nullptr;
    const std::uint64_t total = kHeaderBytes + byteLength + sizeof(OLECHAR);
    if (total > SIZE_MAX)
        return nullptr;

    auto* block = static_cast<unsigned char*>(std::malloc(std::size_t(total)));
    if (!block)
        return nullptr;
    const auto prefix = std::uint32_t(byteLength);
    std::memset(block, 0, kPrefixOffset);
    std::memcpy(block + kPrefixOffset, &prefix, sizeof prefix);

    auto* chars = reinterpret_cast<OLECHAR*>(block + kHeaderBytes);
    if (text)
        std::memcpy(chars, text, std::size_t(byteLength));
    else
        std::memset(chars, 0, std::size_t(byteLength));
    chars[length] = 0;
    return chars;
}

BSTR OVRA_STDCALL SysAllocString(const OLECHAR* text)
{
    if (!text)
        return nullptr;
    std::size_t length = 0;
    while (text[length] != 0)
        ++length;
    if (length > UINT32_MAX)
        return nullptr;
    return SysAllocStringLen(text, UINT(length));
}

UINT OVRA_STDCALL SysStringLen(BSTR text)
{
    if (!text)
        return 0;
    std::uint32_t prefix;
    std::memcpy(&prefix, blockOf(text) + kPrefixOffset, sizeof prefix);
    return prefix / sizeof(OLECHAR);
}

void OVRA_STDCALL SysFreeString(BSTR text)
{
    if (text)
        std::free(blockOf(text));
}

} // extern "C"
