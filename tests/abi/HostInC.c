/*
 * A host written in C: loads the component at run time, resolves its one
 * export, and calls the seven methods of the manager by their position in
 * the method table, as a host without the C++ declarations does, and the
 * reasons interface it answers QueryInterface with. Its
 * callback's method table is written in C too; with an application object in
 * the process, it must be called in the thread that asked, and its reference
 * count must come back to the host's own.
 * Usage: abi_host_in_c LIBRARY DEPLOYMENT_DIR
 */
#include "HostApplication.h"
#include "ovraoleauto.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct Manager Manager;
typedef struct Callback Callback;

/* The manager's method table, in its documented order. */
typedef struct {
    HRESULT (*QueryInterface)(Manager* self, const IID* iid, void** object);
    ULONG (*AddRef)(Manager* self);
    ULONG (*Release)(Manager* self);
    bool (*GetResourcePaths)(Manager* self, const char* name, SAFEARRAY** folders, BSTR* runConfigPath);
    HRESULT (*LoadResource)(Manager* self, const char* name, Callback* callback);
    bool (*SetArchitecture)(Manager* self, const char* architecture);
    void (*SetLoadMode)(Manager* self, int32_t mode);
} ManagerVtbl;

struct Manager {
    const ManagerVtbl* vtbl;
};

/* The reasons interface, asked for with QueryInterface. */
typedef struct Outcome Outcome;
typedef struct {
    HRESULT (*QueryInterface)(Outcome* self, const IID* iid, void** object);
    ULONG (*AddRef)(Outcome* self);
    ULONG (*Release)(Outcome* self);
    HRESULT (*GetLastOutcome)(Outcome* self, const char* name, int32_t* category, int32_t* code, BSTR* message);
} OutcomeVtbl;

struct Outcome {
    const OutcomeVtbl* vtbl;
};

/* A callback object of our own, as a C host would write one. */
typedef struct {
    HRESULT (*QueryInterface)(Callback* self, const IID* iid, void** object);
    ULONG (*AddRef)(Callback* self);
    ULONG (*Release)(Callback* self);
    HRESULT (*OnResourceLoaded)(Callback* self, const char* name, bool success, const unsigned short* const* paths,
                                int count);
} CallbackVtbl;

struct Callback {
    const CallbackVtbl* vtbl;
    atomic_uint refs;
    /* What the one expected answer brought. */
    atomic_int answers;
    pthread_t thread;
    bool success;
    int count;
    bool firstIsPa;
    bool lastIsEmpty;
};

static bool unitsEndWith(const unsigned short* text, const char* suffix)
{
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    size_t m = strlen(suffix);
    if (m > n)
        return false;
    for (size_t i = 0; i < m; ++i) {
        if (text[n - m + i] != (unsigned char)suffix[i])
            return false;
    }
    return true;
}

static HRESULT cbQueryInterface(Callback* self, const IID* iid, void** object)
{
    (void)self;
    (void)iid;
    *object = NULL;
    return E_NOINTERFACE;
}
static ULONG cbAddRef(Callback* self) { return atomic_fetch_add(&self->refs, 1) + 1; }
static ULONG cbRelease(Callback* self) { return atomic_fetch_sub(&self->refs, 1) - 1; }
static HRESULT cbOnResourceLoaded(Callback* self, const char* name, bool success, const unsigned short* const* paths,
                                  int count)
{
    (void)name;
    self->thread = pthread_self();
    self->success = success;
    self->count = count;
    self->firstIsPa = count > 0 && unitsEndWith(paths[0], "/plugins/pa");
    self->lastIsEmpty = count > 0 && paths[count - 1][0] == 0;
    atomic_fetch_add(&self->answers, 1);
    return S_OK;
}
static const CallbackVtbl kCallbackVtbl = {cbQueryInterface, cbAddRef, cbRelease, cbOnResourceLoaded};

static void initCallback(Callback* callback)
{
    memset(callback, 0, sizeof *callback);
    callback->vtbl = &kCallbackVtbl;
    atomic_init(&callback->refs, 1);
    atomic_init(&callback->answers, 0);
}

/* Answered once, and every reference the library took given back. */
static int answeredAndLetGo(void* context)
{
    Callback* callback = context;
    return atomic_load(&callback->answers) == 1 && atomic_load(&callback->refs) == 1;
}

typedef struct {
    Manager* manager;
    Callback callback;
    int ok;
} Worker;

static atomic_int workerFinished;

static void* askFromWorker(void* context)
{
    Worker* worker = context;
    worker->ok = worker->manager->vtbl->LoadResource(worker->manager, "two", &worker->callback) == S_OK
        && hostapp_wait(answeredAndLetGo, &worker->callback, 20000);
    atomic_store(&workerFinished, 1);
    return NULL;
}

static int workerDone(void* context)
{
    (void)context;
    return atomic_load(&workerFinished);
}

static const GUID kClassId = {0x21790D86, 0x6ECA, 0x482C, {0x8A, 0xA5, 0xDE, 0xCA, 0x3B, 0x4C, 0x8F, 0x68}};
static const GUID kIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID kLoadOutcome = {0x9635B2B6, 0x12E9, 0x44AF, {0x82, 0x79, 0x2C, 0xB2, 0xED, 0xF8, 0x02, 0xCF}};

/* Whether a BSTR holds an ASCII text somewhere. */
static bool bstrContains(BSTR text, const char* part)
{
    UINT n = SysStringLen(text);
    size_t m = strlen(part);
    for (size_t start = 0; start + m <= n; ++start) {
        size_t i = 0;
        while (i < m && text[start + i] == (unsigned char)part[i])
            ++i;
        if (i == m)
            return true;
    }
    return false;
}

static int failures = 0;
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                  \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* Compares a BSTR with an ASCII text. */
static bool bstrEndsWith(BSTR text, const char* suffix)
{
    UINT n = SysStringLen(text);
    size_t m = strlen(suffix);
    if (m > n)
        return false;
    for (size_t i = 0; i < m; ++i) {
        if (text[n - m + i] != (unsigned char)suffix[i])
            return false;
    }
    return text[n] == 0;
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

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    typedef HRESULT (*GetClassObject)(const GUID*, void**);
    GetClassObject get = (GetClassObject)dlsym(library, "PyxGetKitClassObject");
    CHECK(get != NULL);
    if (!get)
        return 1;

    Manager* manager = NULL;
    CHECK(get(&kClassId, (void**)&manager) == S_OK);
    if (!manager)
        return 1;

    /* 1-3: QueryInterface, AddRef, Release. */
    void* unknown = NULL;
    CHECK(manager->vtbl->QueryInterface(manager, &kIUnknown, &unknown) == S_OK);
    CHECK(unknown == manager);
    CHECK(manager->vtbl->AddRef(manager) == 3);
    CHECK(manager->vtbl->Release(manager) == 2);
    CHECK(manager->vtbl->Release(manager) == 1);

    /* 4: GetResourcePaths. */
    SAFEARRAY* folders = NULL;
    BSTR runConfig = NULL;
    CHECK(manager->vtbl->GetResourcePaths(manager, "two", &folders, &runConfig));
    if (folders) {
        LONG lower = -1;
        LONG upper = -1;
        CHECK(SafeArrayGetLBound(folders, 1, &lower) == S_OK && lower == 0);
        CHECK(SafeArrayGetUBound(folders, 1, &upper) == S_OK && upper == 1);
        LONG i = 0;
        BSTR first = NULL;
        CHECK(SafeArrayGetElement(folders, &i, &first) == S_OK);
        CHECK(first && bstrEndsWith(first, "/plugins/pa"));
        SysFreeString(first);
        CHECK(SafeArrayDestroy(folders) == S_OK);
    }
    CHECK(runConfig && bstrEndsWith(runConfig, "/zwebaideployjson/runconfig/two.json"));
    SysFreeString(runConfig);
    folders = NULL;
    CHECK(!manager->vtbl->GetResourcePaths(manager, "missing", &folders, &runConfig));
    CHECK(folders == NULL);

    /* 5: LoadResource, answered through the C method table. */
    hostapp_start();
    Callback callback;
    initCallback(&callback);
    CHECK(manager->vtbl->LoadResource(manager, NULL, &callback) == E_FAIL);
    CHECK(manager->vtbl->LoadResource(manager, "", &callback) == E_FAIL);
    CHECK(atomic_load(&callback.refs) == 1);
    CHECK(manager->vtbl->LoadResource(manager, "two", &callback) == S_OK);
    CHECK(atomic_load(&callback.answers) == 0); /* never inside the call */
    CHECK(hostapp_wait(answeredAndLetGo, &callback, 20000));
    CHECK(atomic_load(&callback.answers) == 1);
    CHECK(pthread_equal(callback.thread, pthread_self()));
    CHECK(callback.success && callback.count == 2 && callback.firstIsPa);

    /* From a thread of the host's own, which runs its events while it waits. */
    Worker worker;
    memset(&worker, 0, sizeof worker);
    worker.manager = manager;
    initCallback(&worker.callback);
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, askFromWorker, &worker) == 0);
    CHECK(hostapp_wait(workerDone, &worker, 30000)); /* the application thread runs the download */
    pthread_join(thread, NULL);
    CHECK(worker.ok);
    CHECK(atomic_load(&worker.callback.answers) == 1);
    CHECK(pthread_equal(worker.callback.thread, thread));
    CHECK(worker.callback.success && worker.callback.count == 2 && worker.callback.firstIsPa);

    /* A package that is not installed, and may not be fetched: failure, with
     * the failing package's folder empty. */
    manager->vtbl->SetLoadMode(manager, 1);
    Callback missing;
    initCallback(&missing);
    CHECK(manager->vtbl->LoadResource(manager, "missing", &missing) == S_OK);
    CHECK(hostapp_wait(answeredAndLetGo, &missing, 20000));
    CHECK(!missing.success && missing.count == 1 && missing.lastIsEmpty);

    /* The reasons: "two" was served as installed because the repository
     * folder is not there (served installed, 3, with the category of why:
     * transfer failed, 24); "missing" may be fetched and fails for it. */
    Outcome* outcome = NULL;
    CHECK(manager->vtbl->QueryInterface(manager, &kLoadOutcome, (void**)&outcome) == S_OK);
    CHECK(outcome != NULL && (void*)outcome != (void*)manager);
    if (outcome) {
        void* same = NULL;
        CHECK(outcome->vtbl->QueryInterface(outcome, &kIUnknown, &same) == S_OK && same == manager);
        CHECK(manager->vtbl->Release(manager) == 2);
        int32_t category = -1;
        int32_t code = -1;
        BSTR message = NULL;
        CHECK(outcome->vtbl->GetLastOutcome(outcome, "two", &category, &code, &message) == S_OK);
        CHECK(category == 3 && code == 24);
        CHECK(message && bstrContains(message, "does not exist"));
        SysFreeString(message);
        message = NULL;

        manager->vtbl->SetLoadMode(manager, 0);
        Callback fetched;
        initCallback(&fetched);
        CHECK(manager->vtbl->LoadResource(manager, "missing", &fetched) == S_OK);
        CHECK(hostapp_wait(answeredAndLetGo, &fetched, 20000));
        CHECK(!fetched.success);
        CHECK(outcome->vtbl->GetLastOutcome(outcome, "missing", &category, &code, &message) == S_OK);
        CHECK(category == 24 && code == 0);
        CHECK(message && bstrContains(message, "does not exist"));
        SysFreeString(message);
        message = NULL;

        CHECK(outcome->vtbl->GetLastOutcome(outcome, "", &category, &code, &message) == E_INVALIDARG);
        CHECK(outcome->vtbl->GetLastOutcome(outcome, "two", &category, &code, NULL) == E_POINTER);
        CHECK(message == NULL);
        CHECK(outcome->vtbl->Release(outcome) == 1);
    }
    manager->vtbl->SetLoadMode(manager, 1);

    /* 6-7: SetArchitecture, SetLoadMode. */
    CHECK(manager->vtbl->SetArchitecture(manager, "x86"));
    CHECK(manager->vtbl->SetArchitecture(manager, "arm64"));
    CHECK(!manager->vtbl->GetResourcePaths(manager, "two", &folders, &runConfig));
    manager->vtbl->SetLoadMode(manager, 0);

    CHECK(manager->vtbl->Release(manager) == 0);
    CHECK(hostapp_stop() == 0); /* no Qt warning */
    if (failures == 0)
        printf("abi_host_in_c: all seven methods and the reasons interface answered as documented\n");
    return failures == 0 ? 0 : 1;
}
