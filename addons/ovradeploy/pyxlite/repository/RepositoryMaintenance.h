// Maintenance of one plug-in root's packages, as the repository client keeps
// them: listing, removing under the package lock, verifying an installed
// folder against its record, repairing a damaged one, collecting what the
// catalogue no longer names, and offline bundles (a repository's index and
// archives in one file: exported from a repository folder, imported with
// every check a download gets) with the download that fills such a folder
// from an http(s) repository. What belongs to the driver (package names,
// packing archives, scratch space) comes through MaintenanceSupport, which
// must outlive the object.
//
// Plain synchronous class (repair and import spin a local event loop for the
// client); thread contract: one object per thread, and repair, import and
// download on the application thread.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"
#include "RepositorySettings.h"

#include <QString>
#include <QStringList>
#include <QVector>

namespace ovrarepo {

class IndexQuery;
class MaintenanceSupport;

class OVRAREPO_API RepositoryMaintenance {
public:
    // What the client recorded of an installed package.
    struct Record {
        bool present = false; // a readable record exists
        QString version;
        QString sha256;
        QString file; // the archive it came from
    };
    struct Package {
        QString name;
        Record record;
        qint64 bytes = 0; // regular files' sizes (symlinks not followed)
        int files = 0;
    };

    enum class Removal : int { Removed = 0, NotInstalled = 1, InvalidName = 2, Locked = 3, Failed = 4 };
    enum class Check : int {
        Intact = 0,     // the folder matches its record
        Modified = 1,   // it does not
        Unrecorded = 2, // installed without a record: nothing to check against
        Missing = 3,    // a record, but no folder
        Failed = 4,     // the check itself could not run
    };
    struct Verdict {
        QString package;
        Check check = Check::Failed;
        QString message;
        bool byFiles = false; // checked file by file; the lists below are known
        QStringList changed;
        QStringList missing;
        QStringList added;
    };

    // One thing clean-up removes (or would remove, or leaves, saying why).
    struct Collected {
        QString kind; // "package", "partial" or "staging"
        QString package;
        QString path;
        qint64 bytes = 0;
        QString skipped; // why it stays; empty when it was (or would be) removed
    };
    static constexpr qint64 kCollectGraceSeconds = 24 * 3600;

    struct RepairOutcome {
        bool ok = false;
        QString error;
        qint64 archiveBytes = 0; // the archive's size
        qint64 reusedBytes = 0;  // verified bytes that came from the damaged copy
    };

    struct Imported {
        QString package;
        QString version;
        bool ok = false;
        QString error;
    };

    // The client's own files below a plug-in root, for documentation: the
    // paths the store gives `package`.
    struct Layout {
        QString record;
        QString pendingRecord;
        QString manifest;
        QString partials;
        QString staging;
        QString trash;
        QString lock;
        QString serials;
    };
    [[nodiscard]] static Layout layout(const QString& pluginRoot, const QString& package);

    RepositoryMaintenance(const QString& pluginRoot, const MaintenanceSupport& support);

    const QString& root() const { return root_; }

    // Installed package folders, sorted by name.
    [[nodiscard]] QVector<Package> list() const;
    // The record of an installed package, with the archive file it names.
    [[nodiscard]] Record record(const QString& package) const;
    // Packages that have a record, installed or not.
    [[nodiscard]] QStringList recorded() const;
    // Whether the root holds the client's store (it installed here once).
    [[nodiscard]] bool holdsStore() const;
    // Whether a record file exists for `package`, readable or not.
    [[nodiscard]] bool hasRecordFile(const QString& package) const;
    // Whether <root>/<package> is a symbolic link: never taken for a package.
    [[nodiscard]] bool isSymlinked(const QString& package) const;
    // Recorded packages whose folder is a symbolic link.
    [[nodiscard]] QStringList symlinkedRecorded() const;

    // Removes the package's folder, record, partial downloads and staging,
    // holding its lock (waiting up to `lockTimeoutMs` for another process).
    [[nodiscard]] Removal remove(const QString& package, int lockTimeoutMs, QString* error) const;
    // Checks the package under its lock (waiting up to `lockTimeoutMs`), so
    // that the record, the manifest and the folder are read from one install.
    [[nodiscard]] Verdict verify(const QString& package, int lockTimeoutMs = 10000) const;
    [[nodiscard]] static QString checkName(Check check);
    // Installs the index's version of a damaged package again through
    // `query`, reusing the chunks of the damaged copy that still match.
    [[nodiscard]] RepairOutcome repair(const QString& package, IndexQuery& query) const;

    // Packages the client installed that `named` no longer lists, and
    // partial downloads and staging folders older than `graceSeconds`; never
    // the configuration package, never anything another process holds the
    // lock of. With `dryRun` nothing is removed.
    [[nodiscard]] QVector<Collected> collect(const QStringList& named, bool dryRun,
                                             qint64 graceSeconds = kCollectGraceSeconds) const;

    // Writes the bundle of `packages` from the repository folder `repo`
    // (checked with `settings`' key when it has one) to `out`.
    [[nodiscard]] static RepositoryResult exportBundle(const QString& repo, const QStringList& packages,
                                                       const RepositorySettings& settings, const QString& out,
                                                       qint64* bytes);
    // Checks the whole bundle, then installs its packages below the root.
    // Fails without installing anything when a check fails; otherwise each
    // package's outcome is in `imported`.
    [[nodiscard]] RepositoryResult importBundle(const QString& bundle, const RepositorySettings& settings,
                                                QVector<Imported>* imported) const;
    // Fills `folder` (which exists and is empty) with the index of the
    // http(s) repository `settings` name, its signature and the archives of
    // `packages`, as a repository folder for exportBundle().
    [[nodiscard]] static RepositoryResult download(const RepositorySettings& settings, const QStringList& packages,
                                                   const QString& folder);

private:
    QString root_;
    const MaintenanceSupport& support_;
};

} // namespace ovrarepo
