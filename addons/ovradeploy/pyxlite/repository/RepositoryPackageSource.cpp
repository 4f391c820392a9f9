#include "RepositoryPackageSource.h"

#include "DeferredRemoval.h"

#include "IndexService.h"
#include "LastOutcomes.h"
#include "PackageLock.h"
#include "RepositoryLog.h"
#include "PackageFetch.h"
#include "RepositoryNetwork.h"

#include "sync/OvraMutexLocker.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QThread>
#include <QVector>

namespace ovrarepo {
namespace {

// The sources with a network access manager, closed by a post routine of the
// QCoreApplication destructor. Post routines run first in that destructor,
// while events are still delivered; the application's children (the host's
// own source among them) go only after QCoreApplication::instance() has
// become null, and from then on Qt delivers no event in any ordinary thread.
// A manager destroyed then quits its transfer thread with the teardown of a
// reply aborted mid-transfer (its queued abort and deferred deletions) never
// run: the thread's request objects, buffered body and thread data stay
// allocated. The routine is registered only while sources exist, so that
// none points into an unloaded library.
struct LiveSources {
    OvraMutex mutex;
    QVector<RepositoryPackageSource*> sources OVRA_GUARDED_BY(mutex);
    bool routineAdded OVRA_GUARDED_BY(mutex) = false;
};

LiveSources& liveSources()
{
    static LiveSources* live = new LiveSources; // never destroyed: sources may outlive static destruction
    return *live;
}

void closeLiveSources()
{
    LiveSources& live = liveSources();
    QVector<RepositoryPackageSource*> sources;
    {
        OvraMutexLocker lock(live.mutex);
        live.routineAdded = false;
        sources = live.sources;
    }
    for (RepositoryPackageSource* source : sources) {
        {
            // A callback of one closed before may have deleted it.
            OvraMutexLocker lock(live.mutex);
            if (!live.sources.contains(source))
                continue;
        }
        if (source->thread() == QThread::currentThread())
            source->closeNetwork();
    }
}

void track(RepositoryPackageSource* source)
{
    LiveSources& live = liveSources();
    OvraMutexLocker lock(live.mutex);
    live.sources.append(source);
    if (!live.routineAdded) {
        live.routineAdded = true;
        qAddPostRoutine(closeLiveSources);
    }
}

void untrack(RepositoryPackageSource* source)
{
    LiveSources& live = liveSources();
    OvraMutexLocker lock(live.mutex);
    live.sources.removeOne(source);
    if (live.sources.isEmpty() && live.routineAdded) {
        live.routineAdded = false;
        qRemovePostRoutine(closeLiveSources);
    }
}

} // namespace

RepositoryPackageSource::RepositoryPackageSource(const QString& pluginRoot, const RepositorySettings& settings, QObject* parent)
    : QObject(parent), settings_(settings), store_(pluginRoot, settings.durability)
{
    unusable_ = settings_.access();
    if (pluginRoot.isEmpty()) {
        if (unusable_.ok())
            unusable_ = RepositoryResult::failure(RepositoryError::InvalidSettings, QStringLiteral("No plug-in root is set."));
        return;
    }
    // Also when the settings cannot be used: the refusals are journalled
    // there, on a root nothing was fetched into before too.
    const RepositoryResult prepared = store_.prepare();
    if (unusable_.ok())
        unusable_ = prepared;
    if (!unusable_.ok())
        return;
    removeLeftovers();
    nam_ = RepositoryNetwork::create(settings_, this, &unusable_);
    if (nam_ == nullptr)
        return;
    index_ = new IndexService(nam_, settings_, store_.root(), this);
    // After the manager: Qt Network registers its own post routine with the
    // first one, and post routines run last registered first.
    track(this);
}

RepositoryPackageSource::~RepositoryPackageSource()
{
    untrack(this);
    closeNetwork();
    // What the installs left to delete after their answers: the code that
    // deletes is this library's, which may be unloaded once the source goes.
    DeferredRemoval::waitAll();
}

void RepositoryPackageSource::closeNetwork()
{
    const QHash<QString, PackageFetch*> jobs = std::move(jobs_);
    jobs_.clear();
    for (PackageFetch* job : jobs) {
        // Journalled and kept as the package's last outcome like any other
        // end; deleted here, not by its own answer.
        job->cancel(QStringLiteral("The package source was closed before %1 was fetched.").arg(job->package()));
        delete job;
    }
    // Before the network access manager: an index fetch in flight must drop
    // its reply while the manager still owns it.
    delete index_;
    index_ = nullptr;
    delete nam_;
    nam_ = nullptr;
    if (unusable_.ok())
        unusable_ = RepositoryResult::failure(RepositoryError::Cancelled, QStringLiteral("The package source was closed."));
}

void RepositoryPackageSource::removeLeftovers()
{
    // What a crashed run left: an install between its swap and its record,
    // a removal under way, staging folders, a removed package not yet deleted, and the partial
    // download of a version it had installed just before it died. Whatever
    // belongs to a package whose lock is held is a live process's and stays.
    QStringList packages = store_.packagesWithPendingRecords();
    for (const QStringList& more : {store_.packagesWithUnfinishedRemovals(), store_.packagesInStaging(), store_.packagesInTrash(), store_.packagesWithPartials()}) {
        for (const QString& package : more) {
            if (!packages.contains(package))
                packages.append(package);
        }
    }
    for (const QString& package : packages) {
        if (!RepositoryIndex::isValidPackage(package, settings_.isValidPackageName)) {
            qCDebug(lcRepository) << "leftovers of" << package << "left alone: not a valid package name";
            continue;
        }
        const std::unique_ptr<QLockFile> lock = PackageLock::lockFile(store_.lockPath(package));
        if (PackageLock::tryLockNow(*lock, store_.lockPath(package))) {
            const RepositoryResult settled = store_.finishInterruptedInstall(package);
            if (!settled.ok())
                qCWarning(lcRepository, "%s", qPrintable(settled.message));
            store_.removeStaging(package);
            store_.emptyTrash(package);
            store_.removeInstalledPartial(package);
            lock->unlock();
        } else {
            qCDebug(lcRepository) << "leftovers of" << package << "left alone: another process holds its lock";
        }
    }
}

void RepositoryPackageSource::fetch(const QString& package, ProgressFn progress, DoneFn done)
{
    start(package, false, std::move(progress), std::move(done));
}

void RepositoryPackageSource::reinstall(const QString& package, ProgressFn progress, DoneFn done)
{
    start(package, true, std::move(progress), std::move(done));
}

void RepositoryPackageSource::note(const EventJournal::Event& event)
{
    LastOutcomes::record(event.package, event.outcome, event.bytesFetched, event.bytesReused);
    // Without a store (no plug-in root, one that cannot be prepared) there
    // is no journal to write to.
    if (!store_.root().isEmpty() && QFileInfo(store_.metaDir()).isDir())
        (void)EventJournal::append(store_.root(), event);
}

void RepositoryPackageSource::start(const QString& package, bool reinstall, ProgressFn progress, DoneFn done)
{
    const QString operation = reinstall ? QStringLiteral("repair") : operation_;
    if (!unusable_.ok()) {
        // An installed copy is served with the reason, as when the
        // repository cannot be reached; a repair needs the repository.
        const bool serve = !reinstall && unusable_.error == RepositoryError::InvalidSettings
            && RepositoryIndex::isValidPackage(package, settings_.isValidPackageName) && store_.isInstalled(package);
        EventJournal::Event refused;
        refused.operation = operation;
        refused.package = package;
        refused.outcome = serve ? Outcome::servedInstalled(unusable_) : Outcome::of(unusable_);
        note(refused);
        if (done)
            done(serve, unusable_.message);
        return;
    }
    if (!RepositoryIndex::isValidPackage(package, settings_.isValidPackageName)) {
        if (done)
            done(false, QStringLiteral("\"%1\" is not a valid package name.").arg(package));
        return;
    }
    // A reinstall does not join a fetch under way, which may end finding
    // the record current.
    PackageFetch* running = jobs_.value(package);
    if (running != nullptr && !reinstall) {
        running->addCaller(std::move(progress), std::move(done));
        return;
    }
    if (running != nullptr) {
        if (done)
            done(false, QStringLiteral("%1 is being fetched; repair it once that has ended.").arg(package));
        return;
    }
    auto* job = new PackageFetch(package, nam_, index_, store_, settings_, this);
    job->setReinstall(reinstall);
    job->addCaller(std::move(progress), std::move(done));
    job->onFinished = [this, operation](PackageFetch* finished) {
        const PackageFetch::Summary& s = finished->summary();
        EventJournal::Event event;
        event.operation = operation;
        event.package = finished->package();
        event.fromVersion = s.fromVersion;
        // The version installed after it: a failure leaves the one before.
        event.toVersion = s.outcome.category == OutcomeCategory::Installed ? s.toVersion : s.fromVersion;
        event.outcome = s.outcome;
        event.bytesFetched = s.bytesFetched;
        event.bytesReused = s.bytesReused;
        event.durationMs = s.durationMs;
        event.place = s.place;
        note(event);
        // Cancelled by closeNetwork(), which has forgotten it and deletes it.
        if (jobs_.value(finished->package()) != finished)
            return;
        jobs_.remove(finished->package());
        finished->deleteLater();
        if (jobs_.isEmpty())
            emit idle();
    };
    jobs_.insert(package, job);
    job->start();
}

} // namespace ovrarepo
