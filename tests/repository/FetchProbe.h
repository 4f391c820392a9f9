// Counts one fetch's callbacks for the repository tests: how often `done`
// and `progress` came, and what they said. Thread contract: the thread the
// source calls back on (the application thread).
#pragma once

#include "host/ZPackageSource.h"

#include <QString>

#include <memory>

namespace repotest {

class FetchProbe {
public:
    FetchProbe();
    ZPackageSource::ProgressFn progress();
    ZPackageSource::DoneFn done();
    // Waits (bounded) for `done`, then lets pending events run so that a
    // second `done` would show. False when none came in time.
    [[nodiscard]] bool wait(int timeoutMs = 30000) const;

    int doneCalls() const { return state_->doneCalls; }
    int progressCalls() const { return state_->progressCalls; }
    bool ok() const { return state_->ok; }
    const QString& error() const { return state_->error; }
    qint64 firstReceived() const { return state_->firstReceived; }
    qint64 lastReceived() const { return state_->lastReceived; }
    qint64 lastTotal() const { return state_->lastTotal; }
    // A progress call told fewer bytes than the one before.
    bool progressWentBack() const { return state_->wentBack; }

private:
    struct State {
        int doneCalls = 0;
        int progressCalls = 0;
        bool ok = false;
        QString error;
        qint64 firstReceived = -1;
        qint64 lastReceived = -1;
        qint64 lastTotal = -1;
        bool wentBack = false;
    };
    std::shared_ptr<State> state_;
};

} // namespace repotest
