// A host of the ovramodelmanager component: obtains a manager through the
// export, asks for a resource's installed paths, then loads it and waits for
// the answer, which arrives through the callback in this (the application)
// thread.
//
// Usage: ovramodel-example-host RESOURCE
// The deployment comes from the environment: OVRA_SETTINGS (host settings)
// and OVRA_CATALOG_KEY_FILE (catalogue key). Exit status 0 when the resource
// was loaded.
#include "IOvraResourceManager.h"
#include "OvraKitEntryPoint.h"
#include "ovraoleauto.h"

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdio>

namespace {

QString fromUtf16(const unsigned short* text)
{
    // UTF-16 code units: never wchar_t, which is 4 bytes wide here.
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text));
}

// The host's callback. The library holds a reference from LoadResource until
// it has answered; counts may change on other threads, hence the atomic.
class LoadAnswer final : public IOvraResourceManagerCallback {
public:
    HRESULT OVRA_STDCALL QueryInterface(const IID& iid, void** object) override
    {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IOvraResourceManagerCallback)) {
            *object = static_cast<IOvraResourceManagerCallback*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG OVRA_STDCALL AddRef() override { return ++refs; }
    ULONG OVRA_STDCALL Release() override { return --refs; } // lives on the stack of main()

    HRESULT OVRA_STDCALL OnResourceLoaded(const char* name, bool success, const unsigned short* const* paths,
                                          int count) override
    {
        // Everything passed in is valid during this call only.
        std::printf("%s: %s\n", name, success ? "loaded" : "failed");
        for (int i = 0; i < count; ++i)
            std::printf("  %s\n", qPrintable(fromUtf16(paths[i])));
        ok = success;
        answered = true;
        QCoreApplication::quit();
        return S_OK;
    }

    std::atomic<ULONG> refs{1};
    bool answered = false;
    bool ok = false;
};

void printPaths(IOvraResourceManager* manager, const char* name)
{
    SAFEARRAY* folders = nullptr;
    BSTR runConfig = nullptr;
    if (!manager->GetResourcePaths(name, &folders, &runConfig)) {
        std::printf("%s: not installed yet\n", name);
        return;
    }
    // Read in place; the host frees both results.
    void* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(folders, &data))) {
        const auto* strings = static_cast<BSTR*>(data);
        for (ULONG i = 0; i < folders->rgsabound[0].cElements; ++i)
            std::printf("  installed: %s\n", qPrintable(fromUtf16(strings[i])));
        (void)SafeArrayUnaccessData(folders);
    }
    std::printf("  run configuration: %s\n", qPrintable(fromUtf16(runConfig)));
    SafeArrayDestroy(folders);
    SysFreeString(runConfig);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RESOURCE\n", argv[0]);
        return 2;
    }
    void* object = nullptr;
    if (PyxGetKitClassObject(&CLSID_OvraResourceManager, &object) != S_OK) {
        std::fprintf(stderr, "no resource manager\n");
        return 1;
    }
    auto* manager = static_cast<IOvraResourceManager*>(object);
    printPaths(manager, argv[1]);

    LoadAnswer answer;
    const HRESULT hr = manager->LoadResource(argv[1], &answer);
    if (FAILED(hr)) {
        std::fprintf(stderr, "request refused: 0x%08x\n", static_cast<unsigned>(hr));
        manager->Release();
        return 1;
    }
    QTimer::singleShot(60000, &app, &QCoreApplication::quit); // a bound, not a sleep
    app.exec();
    // Let the library drop its reference before the callback goes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    manager->Release();
    if (!answer.answered)
        std::fprintf(stderr, "no answer within 60 s\n");
    if (answer.refs != 1)
        std::fprintf(stderr, "the library still holds %u reference(s) on the callback\n",
                     static_cast<unsigned>(answer.refs - 1));
    return answer.ok && answer.refs == 1 ? 0 : 1;
}
