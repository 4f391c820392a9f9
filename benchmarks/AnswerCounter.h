// The client callback of the LoadResource benchmarks: counts answers and the
// right ones among them (success with the expected number of folders), and
// ends the requesting thread's event loop once the awaited number arrived.
// Counts its references like a COM object, but never deletes itself.
//
// Thread contract: expect() and the getters on the requesting thread;
// OnResourceLoaded arrives there too; AddRef and Release from any thread.
#pragma once

#include "kit/IOvraResourceManagerCallback.h"

#include <atomic>

class QEventLoop;

class AnswerCounter final : public IOvraResourceManagerCallback {
public:
    explicit AnswerCounter(int expectedFolders) : expectedFolders_(expectedFolders) {}
    AnswerCounter(const AnswerCounter&) = delete;
    AnswerCounter& operator=(const AnswerCounter&) = delete;

    HRESULT OVRA_STDCALL QueryInterface(const IID& iid, void** object) override;
    ULONG OVRA_STDCALL AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG OVRA_STDCALL Release() override { return refs_.fetch_sub(1) - 1; }
    HRESULT OVRA_STDCALL OnResourceLoaded(const char* name, bool success, const unsigned short* const* paths,
                                          int count) override;

    // Awaits `answers` more answers; `loop` is quit when they are in.
    void expect(int answers, QEventLoop* loop);
    bool awaited() const { return awaiting_ == 0; }

    int answers() const { return answers_; }
    int wrongAnswers() const { return wrong_; }
    // References held by the library.
    int extraRefs() const { return int(refs_.load()) - 1; }

private:
    const int expectedFolders_;
    std::atomic<unsigned long> refs_{1};
    int answers_ = 0;
    int wrong_ = 0;
    int awaiting_ = 0;
    QEventLoop* loop_ = nullptr;
};
