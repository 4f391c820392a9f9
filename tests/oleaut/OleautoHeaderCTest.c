/* oleauto.h used from C: a BSTR put into an array and read back. */
#include "ovraoleauto.h"

int main(void)
{
    /* The NUL in the middle shows that the length, not a terminator, decides how much is copied;
       the fifth unit lets memcmp check the terminator too. */
    static const OLECHAR text[] = {'h', 0x00E9, 0, 'y', 0};
    /* Two elements from lower bound 1 give indexes 1 and 2. */
    SAFEARRAYBOUND bound = {2, 1};
    SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 1, &bound);
    BSTR in = SysAllocStringLen(text, 4);
    BSTR out = NULL;
    LONG index = 2, ubound = 0;
    int ok = array != NULL && in != NULL
        && SafeArrayPutElement(array, &index, in) == S_OK
        && SafeArrayGetElement(array, &index, &out) == S_OK
        && SafeArrayGetUBound(array, 1, &ubound) == S_OK && ubound == 2
        && SysStringLen(out) == 4 && memcmp(out, text, sizeof text) == 0;
    SysFreeString(out);
    SysFreeString(in);
    if (SafeArrayDestroy(array) != S_OK)
        ok = 0;
    return ok ? 0 : 1;
}
