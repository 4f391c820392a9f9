// The packages below one plug-in root and the client's own bookkeeping there.
//
//   <root>/<package>/                   installed package (its files only)
//   <root>/.ovra/records/<package>.json the installed version and hash
//   <root>/.ovra/partial/<package>.<sha256>.part  download in progress
//   <root>/.ovra/staging/<package>.XXXXXX/        unpacking; never survives
//   <root>/.ovra/locks/<package>.lock   cross-process lock (QLockFile)
//
// A package folder appears only complete: it is unpacked in staging and moved
// into place in one step; a replaced version is swapped out atomically where
// the platform allows. Callers that change a package hold its lock. Plain
// synchronous class; thread contract: any thread, one object per thread.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryIndex.h"
#include "RepositoryResult.h"

#include <QString>

namespace ovrarepo {

class OVRAREPO_API PackageStore {
public:
    explicit PackageStore(const QString& root);

    const QString& root() const { return root_; }
    QString packageDir(const QString& package) const;
    QString lockPath(const QString& package) const;
    QString partialPath(const QString& package, const QString& sha256) const;
    QString recordPath(const QString& package) const;
    QString stagingRoot() const;

    // Creates the bookkeeping folders.
    RepositoryResult prepare() const;

    [[nodiscard]] bool isInstalled(const QString& package) const;
    // Installed, and the record names this entry's version and hash.
    [[nodiscard]] bool isCurrent(const QString& package, const IndexEntry& entry) const;
    // The version and hash the record of an installed package names; false
    // when it is not installed or the record is missing or unreadable.
    [[nodiscard]] bool readRecord(const QString& package, QString* version, QString* sha256) const;

    // Removes the package's partial downloads other than `keep`.
    void removeOtherPartials(const QString& package, const QString& keep) const;
    // Removes the partial download of the version the record names: an
    // installer that died right after installing left it (caller holds the lock).
    void removeInstalledPartial(const QString& package) const;
    // Packages that have partial downloads.
    [[nodiscard]] QStringList packagesWithPartials() const;
    // Removes every staging folder of the package (caller holds its lock).
    void removeStaging(const QString& package) const;
    // Packages that have staging folders.
    [[nodiscard]] QStringList packagesInStaging() const;

    // A new empty staging folder for the package.
    RepositoryResult makeStaging(const QString& package, QString* dir) const;
    // Moves the unpacked `stagingDir` into place as `package`, records the
    // entry, and deletes the version it replaced.
    RepositoryResult install(const QString& package, const QString& stagingDir, const IndexEntry& entry) const;

private:
    RepositoryResult writeRecord(const QString& package, const IndexEntry& entry) const;

    QString root_;
};

} // namespace ovrarepo
