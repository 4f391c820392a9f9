// Completes an IUnknown-derived class into a concrete, self-deleting,
// reference-counted object.
//
// T implements its interface but leaves AddRef and Release pure; the agent
// adds the count, which starts at 1 (the reference its creator hands out).
// Thread contract: AddRef and Release from any thread.
#pragma once

#include "ovracom.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace ovra {

template <class T>
class UnknownAgent final : public T {
public:
    template <class... Args>
    explicit UnknownAgent(Args&&... args)
        : T(std::forward<Args>(args)...)
    {
    }

    ULONG OVRA_STDCALL AddRef() override
    {
        // A new reference is always made from one the caller already holds,
        // so the object cannot die meanwhile; no ordering is needed.
        return refCount.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    ULONG OVRA_STDCALL Release() override
    {
        // Release: this thread's writes to the object happen before whichever
        // thread deletes it. Acquire: the deleting thread sees every other
        // thread's writes before it runs the destructor.
        const uint32_t remaining = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (remaining == 0)
            delete this;
        return remaining;
    }

private:
    // Reached only through Release.
    ~UnknownAgent() = default;

    std::atomic<uint32_t> refCount{1};
};

} // namespace ovra

// Callers name it unqualified.
using ovra::UnknownAgent;
