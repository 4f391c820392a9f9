#include "RepositoryPackageSource.h"

#include "IndexService.h"
#include "PackageLock.h"
#include "RepositoryLog.h"
#include "PackageFetch.h"

#include <QLockFile>
#include <QNetworkAccessManager>

namespace ovrarepo {

RepositoryPackageSource::RepositoryPackageSource(const QString& pluginRoot, const RepositorySettings& settings, QObject* parent)
    : QObject(parent), settings_(settings), store_(pluginRoot)
{
    if (!settings_.isUsable()) {
        unusable_ = RepositoryResult::failure(RepositoryError::InvalidSettings,
                                              QStringLiteral("The repository settings need a file:, http: or https: url and a "
                                                             "Base64 Ed25519 public key."));
        return;
    }
    if (pluginRoot.isEmpty()) {
        unusable_ = RepositoryResult::failure(RepositoryError::InvalidSettings, QStringLiteral("No plug-in root is set."));
        return;
    }
    unusable_ = store_.prepare();
    if (!unusable_.ok())
        return;
    removeLeftovers();
    nam_ = new QNetworkAccessManager(this);
    nam_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    index_ = new IndexService(nam_, settings_, store_.root(), this);
}

RepositoryPackageSource::~RepositoryPackageSource()
{
    const QHash<QString, PackageFetch*> jobs = std::move(jobs_);
    jobs_.clear();
    for (PackageFetch* job : jobs) {
        job->onFinished = nullptr;
        job->cancel(QStringLiteral("The package source was closed before %1 was fetched.").arg(job->package()));
        delete job;
    }
    // Before the network access manager, which QObject would delete first
    // (children go in creation order): an index fetch in flight must drop
    // its reply while the manager still owns it.
    delete index_;
    index_ = nullptr;
}

void RepositoryPackageSource::removeLeftovers()
{
    // What a crashed run left: an install between its swap and its record,
    // staging folders, a removed package not yet deleted, and the partial
    // download of a version it had installed just before it died. Whatever
    // belongs to a package whose lock is held is a live process's and stays.
    QStringList packages = store_.packagesWithPendingRecords();
    for (const QStringList& more : {store_.packagesInStaging(), store_.packagesInTrash(), store_.packagesWithPartials()}) {
        for (const QString& package : more) {
            if (!packages.contains(package))
                packages.append(package);
        }
    }
    for (const QString& package : packages) {
        if (!RepositoryIndex::isValidPackage(package, settings_.isValidPackageName))
            continue;
        const std::unique_ptr<QLockFile> lock = PackageLock::lockFile(store_.lockPath(package));
        if (PackageLock::tryLockNow(*lock, store_.lockPath(package))) {
            const RepositoryResult settled = store_.finishInterruptedInstall(package);
            if (!settled.ok())
                qCWarning(lcRepository, "%s", qPrintable(settled.message));
            store_.removeStaging(package);
            store_.emptyTrash(package);
            store_.removeInstalledPartial(package);
            lock->unlock();
        }
    }
}

void RepositoryPackageSource::fetch(const QString& package, ProgressFn progress, DoneFn done)
{
    if (!unusable_.ok()) {
        if (done)
            done(false, unusable_.message);
        return;
    }
    if (!RepositoryIndex::isValidPackage(package, settings_.isValidPackageName)) {
        if (done)
            done(false, QStringLiteral("\"%1\" is not a valid package name.").arg(package));
        return;
    }
    if (PackageFetch* running = jobs_.value(package)) {
        running->addCaller(std::move(progress), std::move(done));
        return;
    }
    auto* job = new PackageFetch(package, nam_, index_, store_, settings_, this);
    job->addCaller(std::move(progress), std::move(done));
    job->onFinished = [this](PackageFetch* finished) {
        jobs_.remove(finished->package());
        finished->deleteLater();
        if (jobs_.isEmpty())
            emit idle();
    };
    jobs_.insert(package, job);
    job->start();
}

} // namespace ovrarepo
