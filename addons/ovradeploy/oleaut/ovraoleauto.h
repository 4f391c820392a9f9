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
 * Who frees what: every BSTR the component hands out is freed with
 * SysFreeString, every SAFEARRAY with SafeArrayDestroy, which also frees the
 * strings in it. Whatever one side allocates the other frees, so the host and
 * the component must share this library.
 *
 * Strings are UTF-16: OLECHAR is a 16-bit unsigned integer (char16_t holds the
 * same values), not wchar_t, which is 4 bytes wide on Linux.
 *
 * Threads: all functions are safe to call from any thread on distinct objects.
 * Lock counts of one array are not synchronised; lock it from one thread.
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
#define E_UNEXPECTED OVRA_HRESULT(0x8000FFFFu)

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

/* fFeatures. An array from SafeArrayCreate carries both: its elements are
 * BSTRs, and its element type is stored as a VARTYPE in the 4 bytes right
 * before the descriptor (low 16 bits, native order), as OLE Automation keeps it. */
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100

/* Strings. A null BSTR is a valid empty string for SysStringLen and SysFreeString.
 * The characters are 8-byte aligned; the byte length is the 4 bytes before them.
 * SysAllocStringLen copies length units (NULs included), zeroes them for null
 * text, and gives null when length * 2 does not fit 32 bits. */
OVRA_OLEAUT_API BSTR OVRA_STDCALL SysAllocString(const OLECHAR* text);
OVRA_OLEAUT_API BSTR OVRA_STDCALL SysAllocStringLen(const OLECHAR* text, UINT length);
OVRA_OLEAUT_API UINT OVRA_STDCALL SysStringLen(BSTR text);
OVRA_OLEAUT_API void OVRA_STDCALL SysFreeString(BSTR text);
/* The length prefix itself, in bytes (0 for null). */
OVRA_OLEAUT_API UINT OVRA_STDCALL SysStringByteLen(BSTR text);
/* A BSTR of length bytes, copied from bytes (no conversion) or zeroed when
 * bytes is null, followed by a NUL byte and a NUL code unit; null when out of
 * memory or when the block would not fit 32 bits. */
OVRA_OLEAUT_API BSTR OVRA_STDCALL SysAllocStringByteLen(const char* bytes, UINT length);
/* Replace *text by a new copy of source (null source: a null string) or of
 * length units of it, and free the old string. 1 on success; 0 when out of
 * memory or for a null text pointer, *text then unchanged. source may point
 * into *text: the copy is made before the old string is freed. */
OVRA_OLEAUT_API int OVRA_STDCALL SysReAllocString(BSTR* text, const OLECHAR* source);
OVRA_OLEAUT_API int OVRA_STDCALL SysReAllocStringLen(BSTR* text, const OLECHAR* source, UINT length);

/* Arrays. SafeArrayCreate makes VT_BSTR vectors only (dims == 1) and refuses
 * bounds whose upper end would not fit a LONG. SafeArrayPutElement takes the
 * BSTR itself as value and stores a copy; SafeArrayGetElement writes a new copy
 * to *(BSTR*)value, which the caller frees. A call that fails writes nothing. */
OVRA_OLEAUT_API SAFEARRAY* OVRA_STDCALL SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value);
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value);
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
/* Frees the array and its strings; DISP_E_ARRAYISLOCKED while it is locked
 * (the array then stays whole). Only for arrays from SafeArrayCreate. */
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayDestroy(SAFEARRAY* array);

/* Reading in place. SafeArrayLock and SafeArrayAccessData raise the lock
 * count (nested calls need as many unlocks); SafeArrayUnlock and
 * SafeArrayUnaccessData lower it and give E_UNEXPECTED when it is 0 already.
 * The data pointer stays valid while the array is locked. E_INVALIDARG for
 * null arguments. */
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayLock(SAFEARRAY* array);
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayUnlock(SAFEARRAY* array);
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayAccessData(SAFEARRAY* array, void** data);
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayUnaccessData(SAFEARRAY* array);
/* Dimensions and element size in bytes; 0 for a null array. */
OVRA_OLEAUT_API UINT OVRA_STDCALL SafeArrayGetDim(SAFEARRAY* array);
OVRA_OLEAUT_API UINT OVRA_STDCALL SafeArrayGetElemsize(SAFEARRAY* array);
/* The stored element type when FADF_HAVEVARTYPE is set; E_INVALIDARG when it
 * is not or an argument is null. */
OVRA_OLEAUT_API HRESULT OVRA_STDCALL SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */
#endif /* OVRA_OLEAUT_OLEAUTO_H */
