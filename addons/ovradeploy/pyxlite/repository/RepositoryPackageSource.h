// The package source backed by a signed static repository (a folder, or any
// static HTTP(S) server): fetch() makes <plug-in root>/<package> present and
// current, checked against the repository's signed index.
//
// All work runs on the application thread through its event loop: HTTP(S)
// through one QNetworkAccessManager, file reads, hashing and unpacking in
// bounded steps. Fetches of one package at the same time share one transfer;
// processes installing the same package take turns through a lock file.
// Thread contract: create, use and delete on the application thread. Do not
// delete it from inside one of its callbacks (use deleteLater()); deleting it
// ends fetches in flight with done(false). A source still alive when the
// QCoreApplication is destroyed closes at the start of that destructor, while
// Qt still delivers events (see closeNetwork()).
#pragma once

#include "RepositoryGlobal.h"
#include "EventJournal.h"
#include "PackageStore.h"
#include "RepositoryResult.h"
#include "RepositorySettings.h"

#include "host/ZPackageSource.h"

#include <QHash>
#include <QObject>

class QNetworkAccessManager;

namespace ovrarepo {

class IndexService;
class PackageFetch;

class OVRAREPO_API RepositoryPackageSource : public QObject, public ZPackageSource {
    Q_OBJECT
public:
    RepositoryPackageSource(const QString& pluginRoot, const RepositorySettings& settings, QObject* parent = nullptr);
    ~RepositoryPackageSource() override;

    void fetch(const QString& package, ProgressFn progress, DoneFn done) override;
    // As fetch(), but installs the index's version again even when the
    // record says it is current: repairs a damaged installed copy. A partial
    // file of that version is resumed chunk by chunk as for any fetch, so
    // only the chunks it lacks or has wrong are downloaded.
    void reinstall(const QString& package, ProgressFn progress, DoneFn done);

    // Ends the fetches in flight with done(false) and deletes the network
    // access manager; every later fetch fails at once. Called by the
    // destructor, and by the application object's destructor before it
    // stops delivering events: a manager deleted after that leaves its
    // transfer thread's objects behind.
    void closeNetwork();

    // Fetches started and not yet done, for tests and for retiring the source.
    int fetchesInFlight() const { return jobs_.size(); }

    // The operation the journal names for this source's fetches ("fetch",
    // or "update" for the tool's update; a reinstall is "repair").
    void setJournalOperation(const QString& operation) { operation_ = operation; }

signals:
    void idle(); // the last fetch in flight ended

private:
    void start(const QString& package, bool reinstall, ProgressFn progress, DoneFn done);
    void removeLeftovers();
    // Journals the outcome and keeps it as the package's last (LastOutcomes).
    void note(const EventJournal::Event& event);

    RepositorySettings settings_;
    PackageStore store_;
    RepositoryResult unusable_;
    QNetworkAccessManager* nam_ = nullptr;
    IndexService* index_ = nullptr;
    QHash<QString, PackageFetch*> jobs_;
    QString operation_ = QStringLiteral("fetch");
};

} // namespace ovrarepo
