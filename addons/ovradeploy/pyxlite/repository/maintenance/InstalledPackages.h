// The packages installed below one plug-in root, read through the
// repository client's store (PackageStore) and its records
// (version, archive SHA-256, archive file): listing them, removing one under its package lock, and checking an
// installed folder against its record.
//
// Checking: the client records each installed file's size and SHA-256
// (FileManifest, beside the record); the folder is compared with
// that, naming the files changed, missing or added. For packages installed
// before there were such manifests, the record names the SHA-256 of the
// archive the package came from. The publisher writes archives reproducibly (sorted entries, fixed
// times, owners and modes), so packing the installed folder again in the
// archive's format must give those bytes; a package whose version is a
// content version ("c" + 16 hex digits) is also checked by recomputing it.
// The package names, the packing and the scratch folders come from the
// driver's MaintenanceSupport.
// Plain synchronous class; thread contract: one object per thread.
#pragma once

#include "MaintenanceSupport.h"
#include "PackageStore.h"
#include "RepositoryMaintenance.h"

#include <QString>
#include <QStringList>
#include <QVector>

namespace ovrarepo {

class FileManifest;

class InstalledPackages {
public:
    using Record = RepositoryMaintenance::Record;
    using Package = RepositoryMaintenance::Package;
    using Removal = RepositoryMaintenance::Removal;
    using Check = RepositoryMaintenance::Check;
    using Verdict = RepositoryMaintenance::Verdict;

    InstalledPackages(const QString& pluginRoot, const MaintenanceSupport& support);

    const QString& root() const { return root_; }
    // Whether <root>/<package> is a symbolic link: never taken for a package.
    [[nodiscard]] bool isSymlinked(const QString& package) const { return store_.isSymlinked(package); }
    // Recorded packages whose folder is a symbolic link.
    [[nodiscard]] QStringList symlinkedRecorded() const;

    // Installed package folders, sorted by name.
    [[nodiscard]] QVector<Package> list() const;
    // The record of an installed package (PackageStore::readRecord), with
    // the archive file it names.
    [[nodiscard]] Record record(const QString& package) const;
    // Packages that have a record, installed or not.
    [[nodiscard]] QStringList recorded() const;

    // Removes the package's folder, record, partial downloads and staging,
    // holding its lock (waiting up to `lockTimeoutMs` for another process).
    [[nodiscard]] Removal remove(const QString& package, int lockTimeoutMs, QString* error) const;

    // Checks the package under its lock (waiting up to `lockTimeoutMs` for
    // another process), so that the record, the manifest and the folder are
    // read from one install; Failed, saying so, when the lock stays held.
    [[nodiscard]] Verdict verify(const QString& package, int lockTimeoutMs = 10000) const;

    [[nodiscard]] static QString checkName(Check check);
    // The kind of an archive by its file name's ending (".tar.gz",
    // ".tar.zst", ".zip"); empty for none.
    [[nodiscard]] static QString archiveExtensionOf(const QString& file);

private:
    QString archiveFile(const QString& package) const;
    Verdict verifyUnlocked(const QString& package) const;
    Verdict verifyFiles(const QString& package, const Record& record, const FileManifest& manifest) const;
    bool isValidName(const QString& package) const { return support_.packageNameCheck()(package); }

    QString root_;
    PackageStore store_;
    const MaintenanceSupport& support_;
};

} // namespace ovrarepo
