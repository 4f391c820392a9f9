// A host with a Qt 6 core library loaded and no Qt 5 application object, as
// a Qt 6 application that links the component is: its loads are refused at
// once (E_FAIL), with one warning under ovra.delivery for the process, where
// they would otherwise wait for ever. Without the Qt 6 library the same
// process is served as before (no refusal, no warning).
//
// Usage: abi_foreign_qt_host COMPONENT FAKE_QT6_CORE DEPLOYMENT_DIR
// Exit status 0 when every check held.
#include "kit/IOvraResourceManager.h"
#include "kit/OvraKitEntryPoint.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>

namespace {

int refusals = 0;
int otherWarnings = 0;

void countMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    if (context.category != nullptr && std::strcmp(context.category, "ovra.delivery") == 0
        && message.contains(QLatin1String("Qt 6 core library loaded")))
        ++refusals;
    else
        ++otherWarnings;
    std::fprintf(stderr, "%s: %s\n", context.category ? context.category : "", qPrintable(message));
}

int failures = 0;
void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        ++failures;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s COMPONENT FAKE_QT6_CORE DEPLOYMENT_DIR\n", argv[0]);
        return 2;
    }
    const std::string deploy = argv[3];
    setenv("OVRA_SETTINGS", (deploy + "/plugins.ini").c_str(), 1);
    setenv("OVRA_CATALOG_KEY_FILE", (deploy + "/catalog.key").c_str(), 1);
    qInstallMessageHandler(countMessages);

    void* component = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (component == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto get = reinterpret_cast<PyxGetKitClassObjectFunction>(dlsym(component, "PyxGetKitClassObject"));
    void* object = nullptr;
    if (get == nullptr || get(&CLSID_OvraResourceManager, &object) != S_OK)
        return 1;
    auto* manager = static_cast<IOvraResourceManager*>(object);

    // Qt 5 only: not refused (with no application object the answer may not
    // come, but the request is taken).
    check(!FAILED(manager->LoadResource("two", nullptr)), "a Qt 5 process without an application object is served");
    check(refusals == 0, "no refusal without Qt 6");

    void* qt6 = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (qt6 == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    for (int i = 0; i < 3; ++i)
        check(manager->LoadResource("two", nullptr) == E_FAIL, "refused with Qt 6 loaded");
    check(refusals == 1, "one warning for the process");
    check(manager->LoadResource(nullptr, nullptr) == E_FAIL, "a null name still fails");
    // Still answers what needs no loop.
    SAFEARRAY* folders = nullptr;
    BSTR runConfig = nullptr;
    if (manager->GetResourcePaths("two", &folders, &runConfig)) {
        SafeArrayDestroy(folders);
        SysFreeString(runConfig);
    } else {
        check(false, "paths are still answered");
    }
    check(otherWarnings == 0, "no other warning");
    manager->Release();
    return failures == 0 ? 0 : 1;
}
