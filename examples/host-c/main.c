/*
 * A host of the ovramodelmanager component written in C (C99): obtains a
 * manager through the export and asks for a resource's installed folders and
 * run-configuration file, through the C view of the method table that the
 * installed headers declare.
 *
 * Usage: ovramodel-example-host-c RESOURCE
 * The deployment comes from the environment: OVRA_SETTINGS (host settings)
 * and OVRA_CATALOG_KEY_FILE (catalogue key). Exit status 0 when the resource
 * is installed, 1 when it is not (or on an error), 2 for bad arguments.
 *
 * Fetching (LoadResource) needs a Qt 5 application object and event loop in
 * the process, which a C host gets from a small C++ part of its own; asking
 * for installed paths does not.
 */
#include "IOvraResourceManager.h"
#include "OvraKitEntryPoint.h"
#include "ovraoleauto.h"

#include <stdio.h>

/* Prints a UTF-16 path; the example's paths are ASCII, anything else is
 * shown as '?'. A real host converts to its own encoding. */
static void printUtf16(const OLECHAR* text)
{
    for (; *text != 0; ++text)
        putchar(*text < 0x80 ? (int)*text : '?');
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s RESOURCE\n", argv[0]);
        return 2;
    }
    IOvraResourceManager* manager = NULL;
    if (PyxGetKitClassObject(&CLSID_OvraResourceManager, (void**)&manager) != S_OK) {
        fprintf(stderr, "no resource manager\n");
        return 1;
    }

    SAFEARRAY* folders = NULL;
    BSTR runConfig = NULL;
    int status = 1;
    if (IOvraResourceManager_GetResourcePaths(manager, argv[1], &folders, &runConfig)) {
        /* The host owns both results and frees them. */
        void* data = NULL;
        printf("%s: installed\n", argv[1]);
        if (SUCCEEDED(SafeArrayAccessData(folders, &data))) {
            BSTR* strings = (BSTR*)data;
            for (ULONG i = 0; i < folders->rgsabound[0].cElements; ++i) {
                printf("  ");
                printUtf16(strings[i]);
                printf("\n");
            }
            (void)SafeArrayUnaccessData(folders);
        }
        printf("  run configuration: ");
        printUtf16(runConfig);
        printf("\n");
        SafeArrayDestroy(folders);
        SysFreeString(runConfig);
        status = 0;
    } else {
        printf("%s: not installed\n", argv[1]);
    }
    IOvraResourceManager_Release(manager);
    return status;
}
