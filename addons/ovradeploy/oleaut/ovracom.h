/*
 * Binary conventions shared by the kit component and its host.
 *
 * The component keeps the binary interface of its 32-bit Windows form on
 * every platform: 32-bit HRESULT and ULONG, 16-byte GUIDs, method tables in
 * declaration order, one calling convention for every interface method.
 * On Windows these come from the system headers; elsewhere we define them
 * here, with the same sizes and values. Usable from C and C++.
 */
#ifndef OVRA_OLEAUT_OVRACOM_H
#define OVRA_OLEAUT_OVRACOM_H

#ifdef _WIN32
#include <windows.h>
#include <unknwn.h>
#define OVRA_STDCALL __stdcall
#else

#include <stdint.h>
#include <string.h>

#define OVRA_STDCALL

typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef uint16_t USHORT;

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;

/* Result codes, with the values the host compares against. */
#define OVRA_HRESULT(x) ((HRESULT)(x))
#define S_OK OVRA_HRESULT(0)
#define S_FALSE OVRA_HRESULT(1)
#define E_NOTIMPL OVRA_HRESULT(0x80004001u)
#define E_NOINTERFACE OVRA_HRESULT(0x80004002u)
#define E_POINTER OVRA_HRESULT(0x80004003u)
#define E_FAIL OVRA_HRESULT(0x80004005u)
#define E_OUTOFMEMORY OVRA_HRESULT(0x8007000Eu)
#define E_INVALIDARG OVRA_HRESULT(0x80070057u)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#ifdef __cplusplus
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

/* The root of every interface. Objects are released through Release(), never
 * deleted through an interface pointer, hence the protected destructor. */
struct IUnknown {
    virtual HRESULT OVRA_STDCALL QueryInterface(const IID& iid, void** object) = 0;
    virtual ULONG OVRA_STDCALL AddRef() = 0;
    virtual ULONG OVRA_STDCALL Release() = 0;

protected:
    ~IUnknown() = default;
};
#else
/* For C, as COM headers give it: GUIDs by address, and the object as a
 * pointer to its method table, each method taking the object first. */
#define IsEqualGUID(a, b) (memcmp((a), (b), sizeof(GUID)) == 0)

typedef struct IUnknown IUnknown;
typedef struct IUnknownVtbl {
    HRESULT(OVRA_STDCALL* QueryInterface)(IUnknown* This, const IID* iid, void** object);
    ULONG(OVRA_STDCALL* AddRef)(IUnknown* This);
    ULONG(OVRA_STDCALL* Release)(IUnknown* This);
} IUnknownVtbl;
struct IUnknown {
    const IUnknownVtbl* lpVtbl;
};
#endif /* __cplusplus */

#endif /* _WIN32 */

/* A GUID constant: one object for the program in C++, a constant of each
 * file that includes the definition in C (which has no inline variables). */
#if defined(__cplusplus)
#define OVRA_DEFINE_IID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                             \
    inline constexpr IID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#elif defined(__GNUC__)
#define OVRA_DEFINE_IID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                             \
    static const IID name __attribute__((unused)) = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#else
#define OVRA_DEFINE_IID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                             \
    static const IID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#endif

#ifdef __cplusplus
static_assert(sizeof(HRESULT) == 4 && sizeof(ULONG) == 4, "HRESULT and ULONG are 32 bits wide");
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
static_assert(sizeof(bool) == 1, "yes-or-no results are one byte");
#endif

#endif /* OVRA_OLEAUT_OVRACOM_H */
