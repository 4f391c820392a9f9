/*
 * OLE Automation strings and arrays: the subset that the kit component hands
 * to its host.
 *
 * BSTR: a UTF-16 string preceded by its length in bytes (32 bits) and
 * followed by a NUL; the pointer addresses the first character.
 * SAFEARRAY: a descriptor with its bounds and a data block; this
 * implementation makes one-dimensional arrays of VT_BSTR, whose elements it
 * owns (SafeArrayPutElement copies, SafeArrayDestroy frees them).
 *
 * Whatever one side allocates the other frees, so the host and the component
 * must share this library. All functions are safe to call from any thread on
 * distinct objects.
 */
#ifndef OVRA_OLEAUT_OLEAUTO_H
#define OVRA_OLEAUT_OLEAUTO_H

#include "ovracom.h"

#ifdef _WIN32
#include <oleauto.h>
#else

#if defined(OVRA_OLEAUT_BUILD)
#define OVRA_OLEAUT_API __attribute__((visibility("default")))
#else
#define OVRA_OLEAUT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned short OLECHAR; /* one UTF-16 code unit */
typedef OLECHAR* BSTR;
typedef unsigned short VARTYPE;

enum { VT_BSTR = 8 };

#define DISP_E_BADINDEX OVRA_HRESULT(0x8002000Bu)
#define DISP_E_ARRAYISLOCKED OVRA_HRESULT(0x8002000Du)

typedef struct tagSAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
} SAFEARRAYBOUND;

typedef struct tagSAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY;

#define FADF_BSTR 0x0100

/* Strings. A null BSTR is a valid empty string for SysStringLen and SysFreeString.
 * The characters are 8-byte aligned; the byte length is the 4 bytes before them.
 * SysAllocStringLen copies length units (NULs included), zeroes them for null
 * text, and gives null when length * 2 does not fit 32 bits. */
OVRA_OLEAUT_API BSTR OVRA_STDCALL SysAllocString(const OLECHAR* text);
OVRA_OLEAUT_API BSTR OVRA_STDCALL SysAllocStringLen(const OLECHAR* text, UINT length);
OVRA_OLEAUT_API UINT OVRA_STDCALL SysStringLen(BSTR text);
OVRA_OLEAUT_API void OVRA_STDCALL SysFreeString(BSTR text);

/* Arrays. SafeArrayCreate makes VT_BSTR vectors only (dims == 1) and refuses
 * bounds whose upper end would not fit a LONG. SafeArrayPutElement takes the
 * BSTR itself as value and stores a copy; SafeArrayGetElement writes a new copy
 * to *(BSTR*)value, which the caller frees. A call that fails writes nothing. */
OVRA_OLEAUT_API SAFEARRAY* OVRA_STDCALL SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value);
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value);
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayDestroy(SAFEARRAY* array);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */
#endif /* OVRA_OLEAUT_OLEAUTO_H */
