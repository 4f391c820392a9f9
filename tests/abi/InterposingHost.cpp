// A host that defines classes of its own under the names of ours
// (HostLookalikes*.cpp) and exports them, then loads the component at run
// time, switches its architecture, asks paths and loads a resource through
// the repository the host settings name. Every answer must be the
// component's own, and none of the host's look-alikes may ever be called.
// Usage: abi_interposing_host LIBRARY DEPLOYMENT_DIR
#include "HostApplication.h"
#include "HostLookalikes.h"
#include "kit/OvraKitEntryPoint.h"
#include "kit/IOvraResourceManagerCallback.h"
#include "ovraoleauto.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace {

// A failed check only adds to this count, so the run carries on and reports later failures too;
// the exit status of main comes from the total.
int failures = 0;
// The condition is evaluated exactly once, and many of the checks in main carry the step itself
// (SetArchitecture, LoadResource, Release), so the macro must not be compiled out. The do/while
// wrapper makes it a single statement.
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                             \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

// SysStringLen gives the length in UTF-16 units, so the conversion does not depend on a
// terminator. A null BSTR becomes a null QString.
QString fromBstr(BSTR text) { return text ? QString::fromUtf16(reinterpret_cast<const char16_t*>(text), SysStringLen(text)) : QString(); }

// The folders GetResourcePaths answers, or nothing when it answers false.
QStringList pathsOf(IOvraResourceManager* manager, const char* name, bool* answered)
{
    // Both start as null, so that after a query that fills in neither, the test and the release
    // below still have defined values to work on.
    SAFEARRAY* folders = nullptr;
    BSTR runConfig = nullptr;
    *answered = manager->GetResourcePaths(name, &folders, &runConfig);
    QStringList out;
    if (folders) {
        LONG lower = 0;
        // Until the bounds are read, 0 to -1 describes an empty range, so the loop does nothing if
        // they stay unset. The upper bound is inclusive: one folder gives 0 to 0 and one round.
        LONG upper = -1;
        SafeArrayGetLBound(folders, 1, &lower);
        SafeArrayGetUBound(folders, 1, &upper);
        for (LONG i = lower; i <= upper; ++i) {
            BSTR folder = nullptr;
            if (SafeArrayGetElement(folders, &i, &folder) == S_OK)
                out << fromBstr(folder);
            // The string handed out for an element belongs to this loop, apart from the array
            // destroyed below, and is freed once per round.
            SysFreeString(folder);
        }
        SafeArrayDestroy(folders);
    }
    SysFreeString(runConfig);
    return out;
}

// Lives on the stack of main, so Release only counts and does not delete. The count starts at 1
// for main's own hold; anything above that is a reference the component still has.
class Answer final : public IOvraResourceManagerCallback {
public:
    HRESULT OVRA_STDCALL QueryInterface(const IID&, void** object) override
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG OVRA_STDCALL AddRef() override { return ++refs; }
    ULONG OVRA_STDCALL Release() override { return --refs; }
    // The paths are copied into QStrings during the call, so nothing here relies on the caller's
    // array afterwards.
    HRESULT OVRA_STDCALL OnResourceLoaded(const char*, bool ok, const unsigned short* const* paths, int count) override
    {
        success = ok;
        for (int i = 0; i < count; ++i)
            folders << QString::fromUtf16(reinterpret_cast<const char16_t*>(paths[i]));
        // Raised last: success and folders are plain members, and a thread that reads the new
        // value of this atomic also sees what was written to them before it.
        ++answers;
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::atomic<int> answers{0};
    bool success = false;
    QStringList folders;
};

// The condition hostapp_wait is given. An answer alone is not enough: the component must also have
// dropped its references, because the object goes away with main's stack frame. A second answer
// would make the count 2 and the condition false.
int answeredAndLetGo(void* context)
{
    auto* answer = static_cast<Answer*>(context);
    return answer->answers.load() == 1 && answer->refs.load() == 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LIBRARY DEPLOYMENT_DIR\n", argv[0]);
        return 2;
    }
    const QString deployment = QString::fromLocal8Bit(argv[2]);
    // The environment is set before the library is loaded, so the component finds these paths
    // whenever it reads them. The final 1 replaces a value inherited from the shell.
    setenv("OVRA_SETTINGS", qPrintable(deployment + "/plugins.ini"), 1);
    setenv("OVRA_CATALOG_KEY_FILE", qPrintable(deployment + "/catalog.key"), 1);
    hostapp_start();

    // RTLD_LOCAL keeps the library's names out of later lookups by others, but does not stop the
    // library's own open references from binding to names the host exports. RTLD_NOW resolves
    // function references here, so a missing one fails the load and not a later call.
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto get = reinterpret_cast<PyxGetKitClassObjectFunction>(dlsym(library, "PyxGetKitClassObject"));
    void* object = nullptr;
    // CHECK records a failure but does not leave main, hence the separate test of the object
    // before it is used.
    CHECK(get && get(&CLSID_OvraResourceManager, &object) == S_OK);
    if (!object)
        return 1;
    auto* manager = static_cast<IOvraResourceManager*>(object);

    bool answered = false;
    QStringList folders = pathsOf(manager, "face-detect", &answered);
    // value(0) gives an empty string for an empty list, so this expression stays valid whatever
    // the query returned.
    CHECK(answered && folders.size() == 1 && folders.value(0).endsWith("/plugins/fd-x86"));

    // The arm64 entry's package is not installed yet: no paths, and above
    // all not the x86 ones.
    CHECK(manager->SetArchitecture("arm64"));
    folders = pathsOf(manager, "face-detect", &answered);
    CHECK(!answered);
    CHECK(!folders.join(' ').contains("fd-x86"));

    // Fetched from the repository, unpacked and installed by the client.
    Answer answer;
    // S_OK covers only the request; the outcome arrives through OnResourceLoaded, which the next
    // line waits for.
    CHECK(manager->LoadResource("face-detect", &answer) == S_OK);
    CHECK(hostapp_wait(answeredAndLetGo, &answer, 30000));
    CHECK(answer.success && answer.folders.size() == 1 && answer.folders.value(0).endsWith("/plugins/fd-arm"));
    // Reading the file shows that the package's content was put in place, not merely that a folder
    // was named.
    QFile weights(deployment + "/plugins/fd-arm/model.bin");
    CHECK(weights.open(QIODevice::ReadOnly) && weights.readAll() == "arm weights");

    // The same query that was refused before the load must now succeed, and switching back must
    // lead to the x86 folder again.
    folders = pathsOf(manager, "face-detect", &answered);
    CHECK(answered && folders.size() == 1 && folders.value(0).endsWith("/plugins/fd-arm"));
    CHECK(manager->SetArchitecture("x86"));
    folders = pathsOf(manager, "face-detect", &answered);
    CHECK(answered && folders.size() == 1 && folders.value(0).endsWith("/plugins/fd-x86"));

    CHECK(manager->Release() == 0);
    CHECK(hostapp_stop() == 0); // no Qt warning
    // Read after the manager is released and the host application stopped, so look-alike calls
    // made during teardown count as well.
    const int lookalikeCalls = hostLookalikeCallCount.load();
    if (lookalikeCalls != 0)
        std::fprintf(stderr, "the component called the host's look-alikes %d times\n", lookalikeCalls);
    CHECK(lookalikeCalls == 0);
    if (failures == 0)
        std::printf("abi_interposing_host: every answer was the component's own\n");
    return failures == 0 ? 0 : 1;
}
