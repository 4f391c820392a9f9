// The packages installed below one plug-in root, read through the
// repository client's store (ovrarepo::PackageStore) and its records
// (version, archive SHA-256, archive file): listing them, removing one under its package lock, and checking an
// installed folder against its record.
//
// Checking: the client records each installed file's size and SHA-256
// (ovrarepo::FileManifest, beside the record); the folder is compared with
// that, naming the files changed, missing or added. For packages installed
// before there were such manifests, the record names the SHA-256 of the
// archive the package came from. The publisher writes archives reproducibly (sorted entries, fixed
// times, owners and modes), so packing the installed folder again in the
// archive's format must give those bytes; a package whose version is a
// content version ("c" + 16 hex digits) is also checked by recomputing it.
// Plain synchronous class; thread contract: one object per thread.
#pragma once

#include "publisher/ArchiveWriter.h"
#include "repository/store/PackageStore.h"

#include <QStringList>

namespace ovrarepo {
class FileManifest;
}

#include <QString>
#include <QVector>

class InstalledPackages {
public:
    struct Record {
        bool present = false; // a readable record exists
        QString version;
        QString sha256;
        QString file;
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

    explicit InstalledPackages(const QString& pluginRoot);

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
    // The format of an archive by its file name's ending; false for none.
    [[nodiscard]] static bool archiveFormatOf(const QString& file, ovrarepo::ArchiveFormat* format);

private:
    QString archiveFile(const QString& package) const;
    Verdict verifyUnlocked(const QString& package) const;
    Verdict verifyFiles(const QString& package, const Record& record, const ovrarepo::FileManifest& manifest) const;

    QString root_;
    ovrarepo::PackageStore store_;
};
