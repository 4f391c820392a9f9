// The repository as the host's settings name it, asked from the tool: its
// trusted index (signature, serial and format checked by the repository
// client's IndexService, with the plug-in root's serial store), and package
// fetches through a repository client of the tool's own, each waited for in
// a local event loop.
//
// Thread contract: main thread (the application thread), one object at a time.
#pragma once

#include "repository/IndexService.h"
#include "repository/RepositoryResult.h"
#include "repository/RepositorySettings.h"

#include <QString>

#include <memory>

namespace ovrarepo {
class RepositoryPackageSource;
}

class IndexQuery {
public:
    // The host's repository settings, with `policy` in place of the host's.
    IndexQuery(const QString& pluginRoot, ovrarepo::UpdatePolicy policy);
    ~IndexQuery();
    IndexQuery(const IndexQuery&) = delete;
    IndexQuery& operator=(const IndexQuery&) = delete;

    const ovrarepo::RepositorySettings& settings() const { return settings_; }
    const QString& pluginRoot() const { return root_; }

    // The trusted index, or why there is none (also: no repository set).
    [[nodiscard]] ovrarepo::RepositoryResult index(ovrarepo::IndexService::IndexPtr* out);

    // Fetches one package as a load would (the client's answer and reason).
    [[nodiscard]] bool fetch(const QString& package, QString* error);

private:
    QString root_;
    ovrarepo::RepositorySettings settings_;
    std::unique_ptr<ovrarepo::RepositoryPackageSource> source_;
};
