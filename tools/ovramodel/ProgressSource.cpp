/*
 * Stands between a loader and the real package source and keeps a record of each fetch. A fetch
 * gets the next index into two parallel vectors, is announced to the view, and is handed on with
 * two lambdas in place of the caller's callbacks. The lambdas update the record and the view first
 * and call the caller's callbacks last, so a caller that asks for lastError() from its done
 * callback already finds the result. With no inner source, the answer comes before fetch()
 * returns.
 */
#include "ProgressSource.h"

#include "Console.h"
#include "ProgressView.h"

#include "host/zpluginconfig.h"
#include "repository/fetch/LastOutcomes.h"
#include "repository/fetch/VerifiedBytes.h"
#include "repository/transport/RepositorySettings.h"

#include <QElapsedTimer>
#include <QFileInfo>

// Owned through a shared_ptr, while the callbacks hold only a weak_ptr. fetches and clocks grow
// together and never shrink, so one id stays valid for both.
struct ProgressSource::State {
    std::shared_ptr<ProgressView> view;
    QVector<Fetch> fetches;
    QVector<QElapsedTimer> clocks;
    bool hasInner = false;
};

ProgressSource::ProgressSource(ZPackageSource* inner, std::shared_ptr<ProgressView> view)
    : inner_(inner), state_(std::make_shared<State>())
{
    state_->view = std::move(view);
    state_->hasInner = inner != nullptr;
}

ProgressSource::~ProgressSource() = default;

QVector<ProgressSource::Fetch> ProgressSource::fetches() const { return state_->fetches; }

QString ProgressSource::lastError(const QString& package) const
{
    // Newest first, skipping fetches that still run: a later success hides an earlier failure and
    // gives an empty string.
    for (int i = state_->fetches.size() - 1; i >= 0; --i) {
        const Fetch& f = state_->fetches.at(i);
        if (f.package == package && f.done)
            return f.ok ? QString() : f.error;
    }
    return QString();
}

void ProgressSource::fetch(const QString& package, ProgressFn progress, DoneFn done)
{
    const int id = state_->fetches.size();
    Fetch record;
    record.package = package;
    // Asked before the fetch starts, because the fetch itself may create the folder.
    record.wasInstalled = QFileInfo(zpluginconfig::getPluginResourcePath(package, QString())).isDir();
    state_->fetches.append(record);
    state_->clocks.append(QElapsedTimer());
    state_->clocks.last().start();
    if (state_->view)
        state_->view->started(id, package, record.wasInstalled);

    // The inner source may call these after this object (and the view) are
    // gone: they reach the state only while it lives.
    const std::weak_ptr<State> weak = state_;
    auto onProgress = [weak, id, package, progress](qint64 received, qint64 total) {
        if (const std::shared_ptr<State> s = weak.lock()) {
            // Looked up by id each time: another fetch may have grown the vector and moved its
            // records.
            Fetch& f = s->fetches[id];
            f.received = received;
            f.total = total;
            // Known only of the repository client's fetches; the last value
            // seen stays once the fetch has ended.
            const qint64 verified = ovrarepo::VerifiedBytes::of(package);
            if (verified >= 0)
                f.verified = verified;
            if (s->view)
                s->view->progress(id, received, total, f.verified);
        }
        if (progress)
            progress(received, total);
    };
    auto onDone = [weak, id, done](bool ok, const QString& error) {
        if (const std::shared_ptr<State> s = weak.lock()) {
            Fetch& f = s->fetches[id];
            // Only the first result counts for the record and the view.
            if (!f.done) {
                f.done = true;
                f.ok = ok;
                f.error = ok ? QString() : (error.isEmpty() ? QStringLiteral("fetching %1 failed").arg(f.package) : error);
                f.warning = ok ? error : QString();
                f.milliseconds = s->clocks[id].elapsed();
                f.hasOutcome = ovrarepo::LastOutcomes::find(f.package, &f.outcome, &f.bytesFetched, &f.bytesReused);
                // Without an inner source no repository client ran that could leave an outcome, so
                // a failure gets one made here.
                if (!f.hasOutcome && !ok && !s->hasInner) {
                    f.hasOutcome = true;
                    f.outcome = ovrarepo::Outcome{ovrarepo::OutcomeCategory::SettingsUnusable, 0, f.error};
                }
                if (s->view)
                    s->view->finished(id, ok, ok ? f.warning : f.error, f.bytesReused);
                if (!f.warning.isEmpty())
                    Console::error(QString(), QStringLiteral("warning: package %1: the repository was not used, the installed "
                                                             "copy was kept: %2")
                                                  .arg(f.package, f.warning));
            }
        }
        if (done)
            done(ok, error);
    };

    if (inner_) {
        inner_->fetch(package, onProgress, onDone);
        return;
    }
    if (record.wasInstalled)
        onDone(true, QString());
    else
        onDone(false, QStringLiteral("package %1 is not installed and %2")
                          .arg(package, ovrarepo::RepositorySettings::notConfiguredReason()));
}
