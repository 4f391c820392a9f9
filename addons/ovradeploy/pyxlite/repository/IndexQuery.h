// A repository as settings name it, asked synchronously (by the tool): its
// trusted index (signature, serial and format checked by IndexService, with
// the plug-in root's serial store), and package fetches through a package
// source of its own, each waited for in a local event loop.
//
// Thread contract: main thread (the application thread), one object at a time.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryIndex.h"
#include "RepositoryResult.h"
#include "RepositorySettings.h"

#include <QString>

#include <memory>

namespace ovrarepo {

class RepositoryPackageSource;

class OVRAREPO_API IndexQuery {
public:
    using IndexPtr = std::shared_ptr<const RepositoryIndex>;

    IndexQuery(const QString& pluginRoot, const RepositorySettings& settings);
    ~IndexQuery();
    IndexQuery(const IndexQuery&) = delete;
    IndexQuery& operator=(const IndexQuery&) = delete;

    const RepositorySettings& settings() const { return settings_; }
    // Downloads go ahead whatever the network and battery (--force); set
    // before the first fetch.
    void ignoreConditions() { settings_.ignoreConditions = true; }
    // The entry of `package` a fetch on this machine installs (a staged
    // release when it takes it); null when the index does not list it.
    [[nodiscard]] const IndexEntry* entryFor(const RepositoryIndex& index, const QString& package);
    const QString& pluginRoot() const { return root_; }

    // The trusted index, or why there is none (also: no repository set).
    [[nodiscard]] RepositoryResult index(IndexPtr* out);

    // Makes the repository client now (it is made on the first fetch
    // otherwise). A new client removes the partial download of each
    // recorded version, which an installer that died right after installing
    // leaves; whoever places one on purpose makes the client first.
    void openSource();
    // The operation the journal names for fetches ("fetch" unless set).
    void setJournalOperation(const QString& operation) { operation_ = operation; }

    // Fetches one package as a load would (the client's answer and reason);
    // with `reinstall`, also when its record says it is current (a repair).
    // `firstProgress` gets the first progress call's count: the verified
    // bytes a partial file held already (-1 when none came).
    [[nodiscard]] bool fetch(const QString& package, QString* error, bool reinstall = false, qint64* firstProgress = nullptr);

private:
    QString root_;
    RepositorySettings settings_;
    QByteArray machine_; // read on the first staged release
    std::unique_ptr<RepositoryPackageSource> source_;
    QString operation_ = QStringLiteral("fetch");
};

} // namespace ovrarepo
