// A client callback for tests: counts its references (starting at 1, the
// test's own) and records every answer with the thread it arrived on.
// Thread contract: any thread; answers are guarded by a mutex.
#pragma once

#include "kit/IOvraResourceManagerCallback.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ovratest {

struct RecordedAnswer {
    std::string name;
    bool success = false;
    bool pathsNull = false;
    std::vector<QString> paths;
    QThread* thread = nullptr;
};

class RecordingCallback final : public IOvraResourceManagerCallback {
public:
    RecordingCallback() = default;
    ~RecordingCallback() = default;
    RecordingCallback(const RecordingCallback&) = delete;
    RecordingCallback& operator=(const RecordingCallback&) = delete;

    HRESULT OVRA_STDCALL QueryInterface(const IID& iid, void** object) override;
    ULONG OVRA_STDCALL AddRef() override { return ++refs_; }
    ULONG OVRA_STDCALL Release() override { return --refs_; }
    HRESULT OVRA_STDCALL OnResourceLoaded(const char* name, bool success, const unsigned short* const* paths,
                                          int count) override;

    // References beyond the test's own.
    int extraRefs() const { return static_cast<int>(refs_.load()) - 1; }
    size_t answerCount() const;
    std::vector<RecordedAnswer> answers() const;
    RecordedAnswer answer(size_t i) const;

    // Runs inside OnResourceLoaded, after the answer is recorded.
    void setOnAnswer(std::function<void(const RecordedAnswer&)> hook) { onAnswer_ = std::move(hook); }

private:
    std::atomic<ULONG> refs_{1};
    mutable std::mutex mutex_;
    std::vector<RecordedAnswer> answers_;
    std::function<void(const RecordedAnswer&)> onAnswer_;
};

} // namespace ovratest
