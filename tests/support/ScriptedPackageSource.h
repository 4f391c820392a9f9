// A package source for tests that answers each package as its script says.
//
// Installs itself as the process's package source on construction and removes
// itself on destruction. Per package a script gives:
//  - the answer: Success (creates <root>/<package> first, as a real fetch
//    does, unless told not to), Failure, or Never (the callbacks are dropped
//    unanswered);
//  - when it comes: Immediate (inside fetch()), Later (next event-loop pass)
//    or Held (when the test calls release() or releaseAll());
//  - progress steps given before the answer, and `twice`: done(true) and then
//    done(false), whatever the answer; with `holdSecond` the done(false) is
//    held and given at release(), like a source that reports again later.
// A fetch of a package without a script fails the running test and is left
// unanswered. Counts fetches per package and in total and records their order.
// In the randomized mode (randomize()), each fetch of a scripted package draws
// its timing and, at a given rate, a failure in place of a success, from a
// seeded generator; the rest of its script applies unchanged.
// Thread contract: application thread only, like the loaders it serves.
#pragma once

#include "host/ZPackageSource.h"

#include <QHash>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <random>

namespace ovratest {

class ScriptedPackageSource : public ZPackageSource {
public:
    enum class Answer { Success = 0, Failure = 1, Never = 2 };
    enum class Timing { Immediate = 0, Later = 1, Held = 2 };

    struct Script {
        Answer answer = Answer::Success;
        Timing timing = Timing::Immediate;
        bool twice = false;        // done(true) and then done(false, ...)
        bool holdSecond = false;   // with twice: done(false) waits for release()
        bool createFolder = true;  // on Success
        QString error = QStringLiteral("scripted failure");
        QVector<QPair<qint64, qint64>> progress; // (received, total) before the answer
        // On Success, after the folder is created and before done(true): to
        // give the package its files, as a real fetch would.
        std::function<void(const QString& package)> onSuccess;
    };

    // Weights of the timings drawn in the randomized mode, and the share (in
    // percent) of scripted successes answered with failure instead.
    struct Randomness {
        quint32 seed = 1;
        int immediate = 1;
        int later = 1;
        int held = 1;
        int failurePercent = 0;
    };

    ScriptedPackageSource();
    ~ScriptedPackageSource() override;
    ScriptedPackageSource(const ScriptedPackageSource&) = delete;
    ScriptedPackageSource& operator=(const ScriptedPackageSource&) = delete;

    void script(const QString& package, const Script& script);
    void script(const QString& package, Answer answer, Timing timing = Timing::Immediate);
    // From now on every fetch draws its timing (and failures) as `randomness`
    // says. Answers scripted as Never stay unanswered.
    void randomize(const Randomness& randomness);

    void fetch(const QString& package, ProgressFn progress, DoneFn done) override;

    // Answers the held requests of `package` (all of them, oldest first), or
    // of every package; returns how many were answered.
    int release(const QString& package);
    int releaseAll();
    // Packages of the requests held now, oldest first (a name per request).
    QStringList pending() const;

    int fetchCount(const QString& package) const { return counts_.value(package); }
    int totalFetches() const { return order_.size(); }
    // Every fetch's package, in call order.
    const QStringList& fetchOrder() const { return order_; }
    // Fetches of packages without a script (each already failed the test).
    const QStringList& unexpectedFetches() const { return unexpected_; }

private:
    struct Request {
        QString package;
        Script script;
        ProgressFn progress;
        DoneFn done;
    };

    void answer(const Request& request);

    QHash<QString, Script> scripts_;
    QHash<QString, int> counts_;
    QStringList order_;
    QStringList unexpected_;
    QVector<Request> held_;
    QObject context_; // owns queued answers: they die with the source
    bool randomized_ = false;
    Randomness randomness_;
    std::mt19937 generator_;
};

} // namespace ovratest
