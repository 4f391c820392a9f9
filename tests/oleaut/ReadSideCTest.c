/* The read side of strings and arrays, used from C as a host written against
 * OLE Automation uses it: in-place access with lock counts, the stored element
 * type, byte lengths and reallocation. Each failed check prints its line. */
#include "ovraoleauto.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* CHECK and the length test raise it; main turns any nonzero count into exit code 1. */
static int failures = 0;

/* A failed check is counted and the function goes on, so a pointer that later lines dereference
   needs its own test and return. The do/while makes the macro one statement, usable under an if
   without braces. */
#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                        \
        }                                                                      \
    } while (0)

/* Takes the lower bound first, while SAFEARRAYBOUND has the count first; filling the fields by
   name keeps the two from being swapped. The caller destroys the result, which may be NULL. */
static SAFEARRAY* makeArray(LONG lower, ULONG count)
{
    SAFEARRAYBOUND bound;
    bound.cElements = count;
    bound.lLbound = lower;
    return SafeArrayCreate(VT_BSTR, 1, &bound);
}

static void arrayDescribesItself(void)
{
    SAFEARRAY* array = makeArray(3, 2);
    VARTYPE vt = 0;
    uint32_t stored = 0;
    CHECK(array != NULL);
    if (!array)
        return;
    CHECK(SafeArrayGetDim(array) == 1);
    CHECK(SafeArrayGetElemsize(array) == sizeof(BSTR));
    /* Comparing the masked value with both flags requires both to be set; a plain nonzero test
       would pass with one. Other feature bits are left open. */
    CHECK((array->fFeatures & (FADF_BSTR | FADF_HAVEVARTYPE)) == (FADF_BSTR | FADF_HAVEVARTYPE));
    CHECK(SafeArrayGetVartype(array, &vt) == S_OK && vt == VT_BSTR);
    /* Where OLE Automation keeps it: the 4 bytes before the descriptor. */
    memcpy(&stored, (const unsigned char*)array - 4, sizeof stored);
    CHECK((VARTYPE)stored == VT_BSTR);
    CHECK(SafeArrayGetVartype(array, NULL) == E_INVALIDARG);
    CHECK(SafeArrayGetVartype(NULL, &vt) == E_INVALIDARG);
    CHECK(SafeArrayGetDim(NULL) == 0);
    CHECK(SafeArrayGetElemsize(NULL) == 0);
    CHECK(SafeArrayDestroy(array) == S_OK);
}

/* A descriptor on the stack that has the BSTR flag but not FADF_HAVEVARTYPE. Nothing was stored in
   the bytes before it, so the type may be read from there only when the flag says so, and
   FADF_BSTR alone does not stand in for it. */
static void foreignDescriptorWithoutTypeHasNoVartype(void)
{
    SAFEARRAY foreign;
    /* A value that is no expected result, so the last check can tell that a refused call left the
       output alone. */
    VARTYPE vt = 77;
    memset(&foreign, 0, sizeof foreign);
    foreign.cDims = 1;
    foreign.fFeatures = FADF_BSTR;
    foreign.cbElements = sizeof(BSTR);
    CHECK(SafeArrayGetVartype(&foreign, &vt) == E_INVALIDARG);
    CHECK(vt == 77);
}

static void accessDataReadsElementsInPlaceAndCountsLocks(void)
{
    static const OLECHAR first[] = {'a', 0x00E9, 0};
    static const OLECHAR second[] = {'z', 0};
    SAFEARRAY* array = makeArray(0, 2);
    BSTR* data = NULL;
    void* raw = NULL;
    LONG index;
    BSTR in;
    CHECK(array != NULL);
    if (!array)
        return;
    in = SysAllocString(first);
    index = 0;
    CHECK(SafeArrayPutElement(array, &index, in) == S_OK);
    /* Freed before the elements are read below, so those reads succeed only if the array made its
       own copy. */
    SysFreeString(in);
    in = SysAllocString(second);
    index = 1;
    CHECK(SafeArrayPutElement(array, &index, in) == S_OK);
    SysFreeString(in);

    CHECK(SafeArrayAccessData(array, &raw) == S_OK);
    data = (BSTR*)raw;
    /* Access counts as a lock: the count goes 0, 1 here, 2 with the nested lock, then back to 1
       and 0. Destroy is refused at both 2 and 1. */
    CHECK(array->cLocks == 1);
    CHECK(data == (BSTR*)array->pvData);
    /* sizeof first is 6 bytes, two units and the terminator, so the terminator is compared as
       well. */
    CHECK(SysStringLen(data[0]) == 2 && memcmp(data[0], first, sizeof first) == 0);
    CHECK(SysStringLen(data[1]) == 1 && data[1][0] == 'z');

    /* Nested: SafeArrayLock on top of the access. */
    CHECK(SafeArrayLock(array) == S_OK);
    CHECK(array->cLocks == 2);
    CHECK(SafeArrayDestroy(array) == DISP_E_ARRAYISLOCKED);
    CHECK(SafeArrayUnlock(array) == S_OK);
    CHECK(array->cLocks == 1);
    CHECK(SafeArrayDestroy(array) == DISP_E_ARRAYISLOCKED);
    /* Refused destroys left the array whole. */
    CHECK(SysStringLen(data[0]) == 2 && data[0][1] == 0x00E9);
    CHECK(SafeArrayUnaccessData(array) == S_OK);
    CHECK(array->cLocks == 0);

    /* Unbalanced unlocks are refused and leave the count at 0. */
    CHECK(SafeArrayUnaccessData(array) == E_UNEXPECTED);
    CHECK(SafeArrayUnlock(array) == E_UNEXPECTED);
    CHECK(array->cLocks == 0);

    CHECK(SafeArrayAccessData(NULL, &raw) == E_INVALIDARG);
    CHECK(SafeArrayAccessData(array, NULL) == E_INVALIDARG);
    /* The refused access with a NULL output must not leave a lock behind, or the destroy at the
       end would return DISP_E_ARRAYISLOCKED. */
    CHECK(array->cLocks == 0);
    CHECK(SafeArrayLock(NULL) == E_INVALIDARG);
    CHECK(SafeArrayUnlock(NULL) == E_INVALIDARG);
    CHECK(SafeArrayUnaccessData(NULL) == E_INVALIDARG);
    CHECK(SafeArrayDestroy(array) == S_OK);
}

static void emptyArrayGivesNoData(void)
{
    SAFEARRAY* array = makeArray(0, 0);
    /* Starts as a non-null pointer, so finding NULL later proves that the call wrote it. */
    void* raw = &raw;
    CHECK(array != NULL);
    if (!array)
        return;
    CHECK(SafeArrayAccessData(array, &raw) == S_OK);
    CHECK(raw == NULL);
    /* Access to an empty array still has to be paired with an unaccess, although there was no data
       to read. */
    CHECK(SafeArrayUnaccessData(array) == S_OK);
    CHECK(SafeArrayDestroy(array) == S_OK);
}

static void byteLengthsAndByteStrings(void)
{
    static const OLECHAR text[] = {'h', 'i', 0, '!', 0};
    static const char bytes[] = {'a', 'b', 'c'};
    BSTR s = SysAllocStringLen(text, 4);
    CHECK(s != NULL);
    /* Four units of 2 bytes each; the NUL inside counts and the terminator does not. */
    CHECK(SysStringByteLen(s) == 8);
    CHECK(SysStringLen(s) == 4);
    SysFreeString(s);
    CHECK(SysStringByteLen(NULL) == 0);

    /* Odd byte count: the prefix holds bytes, the unit count rounds down, and
     * both a NUL byte and a NUL unit follow. */
    s = SysAllocStringByteLen(bytes, 3);
    CHECK(s != NULL);
    if (s) {
        CHECK(SysStringByteLen(s) == 3);
        CHECK(SysStringLen(s) == 1);
        CHECK(memcmp(s, bytes, 3) == 0);
        /* Byte 3 completes the second unit, 'c' plus a zero byte; s[2] is then bytes 4 and 5, the
           full terminating unit. */
        CHECK(((const char*)s)[3] == 0);
        CHECK(s[2] == 0);
        SysFreeString(s);
    }
    s = SysAllocStringByteLen(NULL, 6);
    CHECK(s != NULL);
    if (s) {
        static const char zeros[8] = {0};
        CHECK(SysStringByteLen(s) == 6);
        /* Compares 8 bytes: the 6 requested and the 2 of the terminator. */
        CHECK(memcmp(s, zeros, 8) == 0);
        SysFreeString(s);
    }
    s = SysAllocStringByteLen("", 0);
    /* Length zero gives a real, terminated string that has to be freed, not NULL. */
    CHECK(s != NULL && SysStringByteLen(s) == 0 && s[0] == 0);
    SysFreeString(s);
}

/* The byte count is twice the length and must fit 32 bits. Doubling 0x80000000 gives 2^32, which
   wraps to 0, and 0x80000001 wraps to 2, so a wrapped size would look like a small valid request.
   0xFFFFFFFF wraps to 0xFFFFFFFE. Both the copying and the zero-filling form have to refuse. */
static void allocStringLenRefusesOverflowingByteCounts(void)
{
    static const UINT lengths[] = {0x80000000u, 0x80000001u, 0xFFFFFFFFu};
    static const OLECHAR one[] = {'a', 0};
    size_t i;
    for (i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
        if (SysAllocStringLen(one, lengths[i]) != NULL || SysAllocStringLen(NULL, lengths[i]) != NULL) {
            fprintf(stderr, "length %u was not refused\n", lengths[i]);
            ++failures;
        }
    }
}

/* One string is carried through the whole sequence, so each step relies on the state the step
   before left in s. A return of 1 means s was replaced and the old string freed; 0 means s is
   unchanged. */
static void reallocReplacesAndFrees(void)
{
    static const OLECHAR longer[] = {'l', 'o', 'n', 'g', 'e', 'r', 0};
    static const OLECHAR ab[] = {'a', 'b', 0};
    BSTR s = SysAllocString(ab);
    CHECK(s != NULL);

    CHECK(SysReAllocString(&s, longer) == 1);
    CHECK(SysStringLen(s) == 6 && memcmp(s, longer, sizeof longer) == 0);

    /* From inside the old string: "onger" -> the copy is taken before the free. */
    CHECK(SysReAllocStringLen(&s, s + 1, 3) == 1);
    CHECK(SysStringLen(s) == 3 && s[0] == 'o' && s[1] == 'n' && s[2] == 'g' && s[3] == 0);

    /* Without text: that many zeroed units. */
    CHECK(SysReAllocStringLen(&s, NULL, 2) == 1);
    CHECK(SysStringLen(s) == 2 && s[0] == 0 && s[1] == 0);

    /* Overflowing length: refused, the old string kept. */
    CHECK(SysReAllocStringLen(&s, NULL, 0x80000000u) == 0);
    CHECK(s != NULL && SysStringLen(s) == 2);

    /* A NULL source is a success that frees the string and leaves NULL; the next call then starts
       from that NULL and allocates afresh. */
    CHECK(SysReAllocString(&s, NULL) == 1);
    CHECK(s == NULL);
    CHECK(SysReAllocString(&s, ab) == 1);
    CHECK(SysStringLen(s) == 2 && s[0] == 'a');
    /* Without a place to store the result there is nothing to replace, so both forms return 0. */
    CHECK(SysReAllocString(NULL, ab) == 0);
    CHECK(SysReAllocStringLen(NULL, ab, 2) == 0);
    SysFreeString(s);
}

int main(void)
{
    arrayDescribesItself();
    foreignDescriptorWithoutTypeHasNoVartype();
    accessDataReadsElementsInPlaceAndCountsLocks();
    emptyArrayGivesNoData();
    byteLengthsAndByteStrings();
    allocStringLenRefusesOverflowingByteCounts();
    reallocReplacesAndFrees();
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
