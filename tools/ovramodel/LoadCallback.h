// The tool's answer receiver for LoadResource: an IOvraResourceManagerCallback
// that copies each answer (name, success, folders) and hands it to a sink.
//
// Reference counted as the interface requires; it deletes itself on the last
// Release(). Thread contract: OnResourceLoaded and the counting from any
// thread (answers come in the thread that asked); the sink is called in the
// answering thread and must do its own hand-over.
#pragma once

#include "kit/IOvraResourceManagerCallback.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class LoadCallback final : public IOvraResourceManagerCallback {
public:
    using Sink = std::function<void(const QString& name, bool success, const QStringList& folders)>;

    // Starts with one reference, the creator's.
    explicit LoadCallback(Sink sink);

    HRESULT OVRA_STDCALL QueryInterface(const IID& iid, void** object) override;
    ULONG OVRA_STDCALL AddRef() override;
    ULONG OVRA_STDCALL Release() override;
    HRESULT OVRA_STDCALL OnResourceLoaded(const char* name, bool success, const unsigned short* const* paths,
                                          int count) override;

private:
    ~LoadCallback();

    std::atomic<ULONG> references_{1};
    Sink sink_;
};
