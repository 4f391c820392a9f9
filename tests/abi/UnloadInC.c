/*
 * A host that unloads the component: after a path query from a thread of
 * its own that is still running, and the last release of the manager,
 * dlclose must take the component out of the process, so that a host can
 * load a new build of it (or none) without restarting.
 * Usage: abi_unload LIBRARY DEPLOYMENT_DIR
 */
#include "ovraoleauto.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Declared ahead of the structure because the function table and the object refer to each other. */
typedef struct Manager Manager;

/* A C view of the C++ object's function table. Calls go by position, not by name, so the order and
   signatures must match the interface: GetResourcePaths is the fourth slot, and swapping two
   members would call the wrong function. */
typedef struct {
    HRESULT (*QueryInterface)(Manager* self, const IID* iid, void** object);
    ULONG (*AddRef)(Manager* self);
    ULONG (*Release)(Manager* self);
    bool (*GetResourcePaths)(Manager* self, const char* name, SAFEARRAY** folders, BSTR* runConfigPath);
} ManagerVtbl;

/* The object's first word points to its function table, which is all that C needs to call it. */
struct Manager {
    const ManagerVtbl* vtbl;
};

static const GUID kClassId = {0x21790D86, 0x6ECA, 0x482C, {0x8A, 0xA5, 0xDE, 0xCA, 0x3B, 0x4C, 0x8F, 0x68}};

static int failures = 0;
/* Counts and continues, so the later steps still run after a failed check. The condition is
   evaluated once and often performs the step itself, such as Release or dlclose. */
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                  \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* A host thread that asks once and then stays alive until told to end. */
typedef struct {
    /* Borrowed without AddRef: main holds the only reference used here and releases it after
       waiting for the query. */
    Manager* manager;
    /* Guards the three flags below. The one condition variable serves both directions: "asked"
       towards main and "mayEnd" towards the thread. */
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    /* Kept apart from "answered", so that a refused query ends main's wait at once instead of
       running into the timeout. */
    int asked;
    int answered;
    int mayEnd;
} Asker;

static void* askAndStay(void* context)
{
    Asker* asker = context;
    SAFEARRAY* folders = NULL;
    BSTR runConfig = NULL;
    const bool ok = asker->manager->vtbl->GetResourcePaths(asker->manager, "two", &folders, &runConfig);
    if (ok) {
        SafeArrayDestroy(folders);
        SysFreeString(runConfig);
    }
    pthread_mutex_lock(&asker->mutex);
    asker->asked = 1;
    asker->answered = ok;
    pthread_cond_broadcast(&asker->changed);
    /* Waiting releases the mutex, which lets main read the flags. The loop is needed because a
       wait can return without mayEnd being set. This code belongs to the host, so the thread can
       stay in it while the library is unloaded. */
    while (!asker->mayEnd)
        pthread_cond_wait(&asker->changed, &asker->mutex);
    pthread_mutex_unlock(&asker->mutex);
    return NULL;
}

/* Waits up to 20 s for the asker's query. */
static int waitForQuery(Asker* asker)
{
    struct timespec until;
    /* The deadline is absolute and taken once, so repeated wake-ups do not extend the 20 s. It
       uses the realtime clock because that is what a condition variable with default attributes
       measures against. */
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 20;
    pthread_mutex_lock(&asker->mutex);
    int timedOut = 0;
    while (!asker->asked && !timedOut)
        timedOut = pthread_cond_timedwait(&asker->changed, &asker->mutex, &until) != 0;
    /* The flag decides, not the timeout: a query that finishes just as the time runs out still
       counts. */
    const int asked = asker->asked;
    pthread_mutex_unlock(&asker->mutex);
    return asked;
}

/* Whether a line of /proc/self/maps names `path`. */
static bool mapped(const char* path)
{
    FILE* maps = fopen("/proc/self/maps", "r");
    /* If the list cannot be read, the library counts as still mapped, so the final check fails
       instead of passing without evidence. */
    if (!maps)
        return true;
    char line[8192];
    bool found = false;
    while (!found && fgets(line, sizeof line, maps))
        found = strstr(line, path) != NULL;
    fclose(maps);
    return found;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIBRARY DEPLOYMENT_DIR\n", argv[0]);
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/plugins.ini", argv[2]);
    setenv("OVRA_SETTINGS", path, 1);
    snprintf(path, sizeof path, "%s/catalog.key", argv[2]);
    setenv("OVRA_CATALOG_KEY_FILE", path, 1);
    char library[4096];
    /* The maps list shows resolved absolute paths, so a relative path or a symbolic link would not
       be found there by mapped(). */
    if (!realpath(argv[1], library)) {
        perror("realpath");
        return 2;
    }

    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    typedef HRESULT (*GetClassObject)(const GUID*, void**);
    GetClassObject get = (GetClassObject)dlsym(handle, "PyxGetKitClassObject");
    Manager* manager = NULL;
    CHECK(get && get(&kClassId, (void**)&manager) == S_OK && manager);
    if (!manager)
        return 1;

    Asker asker;
    memset(&asker, 0, sizeof asker);
    asker.manager = manager;
    pthread_mutex_init(&asker.mutex, NULL);
    pthread_cond_init(&asker.changed, NULL);
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, askAndStay, &asker) == 0);
    CHECK(waitForQuery(&asker));
    CHECK(asker.answered);

    CHECK(manager->vtbl->Release(manager) == 0);
    /* Shows that the search does find the library while it is loaded; without this, its absence
       after dlclose would prove nothing. */
    CHECK(mapped(library));
    CHECK(dlclose(handle) == 0);
    /* RTLD_NOLOAD loads nothing and gives a handle only if the library is still resident. Such a
       handle adds a reference, so it is given back below. */
    void* still = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    CHECK(still == NULL);
    if (still)
        dlclose(still);
    CHECK(!mapped(library));

    /* The thread is let go only after the unload has been checked, so its ending cannot be what
       allowed the library to leave. */
    pthread_mutex_lock(&asker.mutex);
    asker.mayEnd = 1;
    pthread_cond_broadcast(&asker.changed);
    pthread_mutex_unlock(&asker.mutex);
    pthread_join(thread, NULL);
    if (failures == 0)
        printf("abi_unload: the component left the process at dlclose\n");
    return failures == 0 ? 0 : 1;
}
