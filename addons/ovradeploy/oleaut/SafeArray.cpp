// SAFEARRAY for one-dimensional arrays of BSTR. One heap block holds the
// element type, the descriptor and the data, so that an array costs one
// allocation; the data holds cElements BSTR pointers, each owned by the array:
//
//   offset 0   4 bytes  unused, keeps the descriptor 8-byte aligned
//   offset 4   4 bytes  VARTYPE of the elements (uint32, native order)
//   offset 8            the SAFEARRAY; the array pointer addresses it
//   then, at the alignment of a pointer, the elements; pvData addresses them
// Bounds are checked in 64-bit arithmetic so that no
// lLbound/cElements/index combination can wrap.
// No state outside the array: safe from any thread on distinct arrays.
#include "ovraoleauto.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kDescriptorOffset = 8;
constexpr std::size_t kVartypeOffset = 4;
constexpr std::size_t kElementsOffset =
    (kDescriptorOffset + sizeof(SAFEARRAY) + alignof(BSTR) - 1) / alignof(BSTR) * alignof(BSTR);

unsigned char* blockOf(SAFEARRAY* array)
{
    return reinterpret_cast<unsigned char*>(array) - kDescriptorOffset;
}

HRESULT lock(SAFEARRAY* array)
{
    if (!array)
        return E_INVALIDARG;
    if (array->cLocks == UINT32_MAX)
        return E_UNEXPECTED;
    ++array->cLocks;
    return S_OK;
}

HRESULT unlock(SAFEARRAY* array)
{
    if (!array)
        return E_INVALIDARG;
    if (array->cLocks == 0)
        return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

// Arrays this library can work on: its own, or a descriptor filled in the same way.
bool isBstrVector(const SAFEARRAY* array)
{
    return array->cDims == 1 && (array->fFeatures & FADF_BSTR) != 0
        && array->cbElements == sizeof(BSTR);
}

// The element addressed by indices, or null when it lies outside the bounds.
BSTR* elementAt(SAFEARRAY* array, const LONG* indices)
{
    const SAFEARRAYBOUND& bound = array->rgsabound[0];
    const std::int64_t offset = std::int64_t(indices[0]) - std::int64_t(bound.lLbound);
    if (offset < 0 || offset >= std::int64_t(bound.cElements) || !array->pvData)
        return nullptr;
    return static_cast<BSTR*>(array->pvData) + offset;
}

// A copy with the full length, embedded NULs included; a null string copies to null.
bool copyString(BSTR source, BSTR* copy)
{
    if (!source) {
        *copy = nullptr;
        return true;
    }
    *copy = SysAllocStringLen(source, SysStringLen(source));
    return *copy != nullptr;
}

HRESULT getBound(SAFEARRAY* array, UINT dim, LONG* bound, bool upper)
{
    if (!array || !bound)
        return E_INVALIDARG;
    if (dim == 0 || dim > array->cDims)
        return DISP_E_BADINDEX;
    // rgsabound lists the dimensions from the last to the first.
    const SAFEARRAYBOUND& b = array->rgsabound[array->cDims - dim];
    if (upper) {
        // Arrays from SafeArrayCreate keep this within LONG.
        *bound = LONG(std::int64_t(b.lLbound) + std::int64_t(b.cElements) - 1);
    } else {
        *bound = b.lLbound;
    }
    return S_OK;
}

} // namespace

extern "C" {

SAFEARRAY* OVRA_STDCALL SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds)
{
    if (vt != VT_BSTR || dims != 1 || !bounds)
        return nullptr;
    // The upper bound must be representable, or SafeArrayGetUBound could not report it.
    const std::int64_t upper = std::int64_t(bounds[0].lLbound) + std::int64_t(bounds[0].cElements) - 1;
    if (upper > INT32_MAX || upper < std::int64_t(INT32_MIN))
        return nullptr;

    const std::size_t count = bounds[0].cElements;
    if (count > (SIZE_MAX - kElementsOffset) / sizeof(BSTR))
        return nullptr;
    auto* block = static_cast<unsigned char*>(std::calloc(1, kElementsOffset + count * sizeof(BSTR)));
    if (!block)
        return nullptr;
    const std::uint32_t type = vt;
    std::memcpy(block + kVartypeOffset, &type, sizeof type);
    auto* array = reinterpret_cast<SAFEARRAY*>(block + kDescriptorOffset);
    // The elements, all null, follow in the same block.
    array->pvData = count > 0 ? block + kElementsOffset : nullptr;
    array->cDims = 1;
    array->fFeatures = FADF_BSTR | FADF_HAVEVARTYPE;
    array->cbElements = sizeof(BSTR);
    array->cLocks = 0;
    array->rgsabound[0] = bounds[0];
    return array;
}

HRESULT OVRA_STDCALL SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value)
{
    if (!array || !indices || !isBstrVector(array))
        return E_INVALIDARG;
    BSTR* slot = elementAt(array, indices);
    if (!slot)
        return DISP_E_BADINDEX;
    BSTR copy;
    if (!copyString(static_cast<BSTR>(value), &copy))
        return E_OUTOFMEMORY;
    SysFreeString(*slot);
    *slot = copy;
    return S_OK;
}

HRESULT OVRA_STDCALL SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value)
{
    if (!array || !indices || !value || !isBstrVector(array))
        return E_INVALIDARG;
    BSTR* slot = elementAt(array, indices);
    if (!slot)
        return DISP_E_BADINDEX;
    BSTR copy;
    if (!copyString(*slot, &copy))
        return E_OUTOFMEMORY;
    *static_cast<BSTR*>(value) = copy;
    return S_OK;
}

HRESULT OVRA_STDCALL SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound)
{
    return getBound(array, dim, bound, false);
}

HRESULT OVRA_STDCALL SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound)
{
    return getBound(array, dim, bound, true);
}

HRESULT OVRA_STDCALL SafeArrayDestroy(SAFEARRAY* array)
{
    if (!array)
        return S_OK;
    if (array->cLocks != 0)
        return DISP_E_ARRAYISLOCKED;
    if ((array->fFeatures & FADF_BSTR) != 0 && array->pvData) {
        auto* elements = static_cast<BSTR*>(array->pvData);
        for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i)
            SysFreeString(elements[i]);
    }
    // The elements live in the descriptor's block.
    std::free(blockOf(array));
    return S_OK;
}

HRESULT OVRA_STDCALL SafeArrayLock(SAFEARRAY* array)
{
    return lock(array);
}

HRESULT OVRA_STDCALL SafeArrayUnlock(SAFEARRAY* array)
{
    return unlock(array);
}

HRESULT OVRA_STDCALL SafeArrayAccessData(SAFEARRAY* array, void** data)
{
    if (!array || !data)
        return E_INVALIDARG;
    const HRESULT hr = lock(array);
    if (FAILED(hr))
        return hr;
    *data = array->pvData;
    return S_OK;
}

HRESULT OVRA_STDCALL SafeArrayUnaccessData(SAFEARRAY* array)
{
    return unlock(array);
}

UINT OVRA_STDCALL SafeArrayGetDim(SAFEARRAY* array)
{
    return array ? array->cDims : 0;
}

UINT OVRA_STDCALL SafeArrayGetElemsize(SAFEARRAY* array)
{
    return array ? array->cbElements : 0;
}

HRESULT OVRA_STDCALL SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type)
{
    if (!array || !type || (array->fFeatures & FADF_HAVEVARTYPE) == 0)
        return E_INVALIDARG;
    std::uint32_t stored;
    std::memcpy(&stored, blockOf(array) + kVartypeOffset, sizeof stored);
    *type = VARTYPE(stored);
    return S_OK;
}

} // extern "C"
