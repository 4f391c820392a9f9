// SAFEARRAY for one-dimensional arrays of BSTR. The descriptor and the data
// share one heap block; the data holds cElements BSTR pointers, each owned by
// the array. Bounds are checked in 64-bit arithmetic so that no
// lLbound/cElements/index combination can wrap.
// No state outside the array: safe from any thread on distinct arrays.
#include "ovraoleauto.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Where the elements start in an array's block: after the descriptor, at
// the alignment of an element.
constexpr size_t kElementsOffset = (sizeof(SAFEARRAY) + alignof(BSTR) - 1) / alignof(BSTR) * alignof(BSTR);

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

    // One block: the descriptor, then the elements (all null), so that an
    // array costs one allocation. SafeArrayDestroy frees the block.
    const size_t count = bounds[0].cElements;
    if (count > (SIZE_MAX - kElementsOffset) / sizeof(BSTR))
        return nullptr;
    auto* block = static_cast<unsigned char*>(std::calloc(1, kElementsOffset + count * sizeof(BSTR)));
    if (!block)
        return nullptr;
    auto* array = reinterpret_cast<SAFEARRAY*>(block);
    array->pvData = count > 0 ? block + kElementsOffset : nullptr;
    array->cDims = 1;
    array->fFeatures = FADF_BSTR;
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
    // The elements live in the descriptor's block (SafeArrayCreate).
    std::free(array);
    return S_OK;
}

} // extern "C"
