/*
 * Answers package fetches from scripts set by the test. fetch() looks up the package's script and
 * copies it, with the two callbacks, into a Request; answer() then gets that Request at once, from
 * the event loop, or from held_ when the test releases it. Because a Request carries its own copy,
 * a script must be set before the fetch, and changing it later does not affect requests already
 * waiting.
 */
#include "ScriptedPackageSource.h"

#include "host/zpluginconfig.h"

#include <QDir>
#include <QMetaObject>

#include <gtest/gtest.h>

namespace ovratest {

ScriptedPackageSource::ScriptedPackageSource()
{
    zpluginconfig::setPackageSource(this);
}

ScriptedPackageSource::~ScriptedPackageSource()
{
    // Another source may have been set since; only this one's own registration is cleared.
    if (zpluginconfig::packageSource() == this)
        zpluginconfig::setPackageSource(nullptr);
}

void ScriptedPackageSource::script(const QString& package, const Script& script)
{
    scripts_.insert(package, script);
}

void ScriptedPackageSource::script(const QString& package, Answer answer, Timing timing)
{
    Script s;
    s.answer = answer;
    s.timing = timing;
    script(package, s);
}

void ScriptedPackageSource::randomize(const Randomness& randomness)
{
    randomized_ = true;
    randomness_ = randomness;
    generator_.seed(randomness.seed);
}

void ScriptedPackageSource::fetch(const QString& package, ProgressFn progress, DoneFn done)
{
    order_.append(package);
    ++counts_[package];
    const auto it = scripts_.constFind(package);
    if (it == scripts_.constEnd()) {
        unexpected_.append(package);
        ADD_FAILURE() << "unexpected fetch of package \"" << package.toStdString() << "\"";
        return;
    }
    Request request{package, *it, std::move(progress), std::move(done)};
    if (randomized_) {
        // Refers to the request's copy, so the draws below leave the stored script unchanged for
        // later fetches.
        Script& s = request.script;
        const int total = randomness_.immediate + randomness_.later + randomness_.held;
        // With weights 1, 1, 1 the draw is 0, 1 or 2: Immediate, Later, Held. The weights must add
        // up to at least 1, or the range is not valid.
        const int draw = std::uniform_int_distribution<int>(0, total - 1)(generator_);
        s.timing = draw < randomness_.immediate ? Timing::Immediate
                   : draw < randomness_.immediate + randomness_.later ? Timing::Later
                                                                        : Timing::Held;
        // The draw is 0 to 99, so a rate of 0 never turns a success into a failure and 100 always
        // does.
        if (s.answer == Answer::Success &&
            std::uniform_int_distribution<int>(0, 99)(generator_) < randomness_.failurePercent)
            s.answer = Answer::Failure;
    }
    switch (request.script.timing) {
    case Timing::Immediate:
        answer(request);
        break;
    case Timing::Later:
        // The lambda takes a copy, since the local request is gone by the time the event loop runs
        // it.
        QMetaObject::invokeMethod(&context_, [this, request] { answer(request); }, Qt::QueuedConnection);
        break;
    case Timing::Held:
        held_.append(std::move(request));
        break;
    }
}

int ScriptedPackageSource::release(const QString& package)
{
    // Taken out first: an answer may start another fetch.
    QVector<Request> due;
    QVector<Request> kept;
    for (Request& r : held_)
        (r.package == package ? due : kept).append(std::move(r));
    // Set before any answer is given, so that requests added by the answers wait for the next
    // release.
    held_ = std::move(kept);
    for (const Request& r : due)
        answer(r);
    return due.size();
}

int ScriptedPackageSource::releaseAll()
{
    const QVector<Request> due = std::move(held_);
    // A moved-from container has no promised content, so it is emptied before answers can append
    // to it.
    held_.clear();
    for (const Request& r : due)
        answer(r);
    return due.size();
}

QStringList ScriptedPackageSource::pending() const
{
    QStringList names;
    for (const Request& r : held_)
        names.append(r.package);
    return names;
}

void ScriptedPackageSource::answer(const Request& request)
{
    const Script& s = request.script;
    if (s.answer == Answer::Never)
        return;
    for (const auto& step : s.progress)
        request.progress(step.first, step.second);
    // With `twice`, a Failure script takes this branch too.
    if (s.answer == Answer::Success || s.twice) {
        if (s.createFolder)
            QDir().mkpath(zpluginconfig::getPluginResourcePath(request.package, QString()));
        if (s.onSuccess)
            s.onSuccess(request.package);
        request.done(true, QString());
    } else {
        request.done(false, s.error);
    }
    if (!s.twice)
        return;
    if (!s.holdSecond) {
        request.done(false, s.error);
        return;
    }
    // The fresh script has no progress steps and `twice` off, so releasing it gives a single
    // done(false).
    Request second = request;
    second.script = Script();
    second.script.answer = Answer::Failure;
    second.script.error = s.error;
    held_.append(std::move(second));
}

} // namespace ovratest
