// The package source the tool installs in place of the process's own while
// it loads: forwards every fetch to the source the host settings name (the
// one zpluginconfig::packageSource() gave before), shows its progress, and
// keeps each fetch's outcome so that a failed load can say why. A fetch that
// served the installed copy because the repository was refused or could not
// be reached says so on standard error (--quiet or not).
//
// Without an inner source (no repository configured) it answers from the
// plug-in root as the loader would, with a reason for a missing package.
// Callbacks passed to the inner source stay safe after this object is gone.
// Thread contract: application thread, as for every package source.
#pragma once

#include "host/ZPackageSource.h"
#include "repository/core/Outcome.h"

#include <QString>
#include <QVector>

#include <memory>

class ProgressView;

class ProgressSource : public ZPackageSource {
public:
    struct Fetch {
        QString package;
        bool wasInstalled = false;
        bool done = false;
        bool ok = false;
        QString error;
        // ok, but the installed copy was served because the repository could
        // not be used: why.
        QString warning;
        qint64 received = 0;
        // Of them, checked against the index's hashes; -1 when the source
        // does not tell.
        qint64 verified = -1;
        qint64 total = -1;
        qint64 milliseconds = 0;
        // The repository client's outcome of it (LastOutcomes); unknown
        // (false) when another source answered.
        bool hasOutcome = false;
        ovrarepo::Outcome outcome;
        qint64 bytesFetched = 0; // with the outcome: over the network
        qint64 bytesReused = 0;  // and taken from what the machine held
    };

    // `inner` may be null; `view` is shared with the callbacks.
    ProgressSource(ZPackageSource* inner, std::shared_ptr<ProgressView> view);
    ~ProgressSource() override;

    void fetch(const QString& package, ProgressFn progress, DoneFn done) override;

    bool hasInner() const { return inner_ != nullptr; }
    // Every fetch so far, in the order they started.
    QVector<Fetch> fetches() const;
    // The error of the last failed fetch of `package`; empty when none failed.
    QString lastError(const QString& package) const;

private:
    struct State;
    ZPackageSource* inner_;
    std::shared_ptr<State> state_;
};
