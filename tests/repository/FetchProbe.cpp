/*
 * Hands out callbacks that record a fetch's calls in one shared state, which wait() polls.
 */
#include "FetchProbe.h"

#include "EventLoopWait.h"

namespace repotest {

FetchProbe::FetchProbe() : state_(std::make_shared<State>()) {}

ZPackageSource::ProgressFn FetchProbe::progress()
{
    // The callback shares ownership, so a call after the probe is gone still has valid state.
    std::shared_ptr<State> s = state_;
    return [s](qint64 received, qint64 total) {
        if (s->progressCalls++ == 0)
            s->firstReceived = received;
        // Sticky: 100, 60, 200 leaves it true; the initial -1 lets a first 0 pass.
        s->wentBack = s->wentBack || received < s->lastReceived;
        s->lastReceived = received;
        s->lastTotal = total;
    };
}

ZPackageSource::DoneFn FetchProbe::done()
{
    std::shared_ptr<State> s = state_;
    return [s](bool ok, const QString& error) {
        ++s->doneCalls;
        s->ok = ok;
        s->error = error;
    };
}

bool FetchProbe::wait(int timeoutMs) const
{
    std::shared_ptr<State> s = state_;
    const bool came = ovratest::waitUntil([s] { return s->doneCalls > 0; }, timeoutMs);
    // A `done` arriving only during this drain is counted, yet the result stays false.
    ovratest::drainEvents();
    return came;
}

} // namespace repotest
