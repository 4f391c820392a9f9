// The packages below one plug-in root and the client's own bookkeeping there.
//
//   <root>/<package>/                   installed package (its files only)
//   <root>/.ovra/records/<package>.json the installed version and hash
//   <root>/.ovra/manifests/<package>.json  its files' sizes and hashes (FileManifest)
//   <root>/.ovra/records/<package>.pending  the record of an install between
//                                       its swap and its commit (see install)
//   <root>/.ovra/records/<package>.removing  a removal under way (see remove)
//   <root>/.ovra/partial/<package>.<sha256>.part  download in progress
//   <root>/.ovra/staging/<package>.XXXXXX/        unpacking; never survives
//   <root>/.ovra/trash/<package>.XXXXXX/          a removed package, being deleted
//   <root>/.ovra/locks/<package>.lock   cross-process lock (PackageLock)
//   <root>/.ovra/serial/<key id>/<serial>  accepted index serials (SerialStore)
//   <root>/.ovra/machine                the machine value of staged rollouts (StagedRollout)
//   <root>/.ovra/index/<place id>       the last index a place served, checked (IndexCache)
//   <root>/.ovra/<purpose>.XXXXXX/      a maintenance task's work folder
//
// This class is the one place that spells these paths and names: everything
// else asks it.
//
// A package folder appears only complete and goes only whole: it is unpacked
// in staging and moved into place in one step (a replaced version is swapped
// out atomically where the platform allows), and it is moved into the trash
// in one step before it is deleted. The record never disagrees with the
// folder: an install writes the new record beside the old one before the
// swap and renames it over the old one after; a run that dies in between
// leaves the pending record, which readers already take as the record when
// the folder in place is the one it was written for, and which the next
// holder of the lock commits or discards (finishInterruptedInstall).
// Each step reaches the disk before the next may (InstallSync, `durability`):
// a power cut anywhere leaves the old version or the new one, whole, with
// the record that names it (docs/repository.md has the order of the syncs).
//
// No folder or file of the store is reached through a symbolic link: one
// where .ovra/, a bookkeeping folder or a package folder should be is
// refused with its name (checkOwnFolders, isSymlinked), never followed.
// Every change is made through folder descriptors (DirHandle) reached from
// the plug-in root one component at a time, never by a path name: a folder
// swapped for a link after a check is met as the link, and one swapped
// while an operation holds it open is the folder the operation goes on in.
// The plug-in root itself is the user's setting, and may be a link.
//
// Callers that change a package hold its lock. Plain synchronous class;
// thread contract: any thread, one object per thread.
#pragma once

#include "DirHandle.h"
#include "InstallSync.h"
#include "RepositoryGlobal.h"
#include "RepositoryIndex.h"
#include "RepositoryResult.h"

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

namespace ovrarepo {

class FileManifest;

class PackageStore {
public:
    explicit PackageStore(const QString& root, Durability durability = Durability::Auto);

    const QString& root() const { return root_; }
    QString packageDir(const QString& package) const;
    QString lockPath(const QString& package) const;
    QString partialPath(const QString& package, const QString& sha256) const;
    QString recordPath(const QString& package) const;
    QString manifestPath(const QString& package) const;
    QString pendingRecordPath(const QString& package) const;
    // The store's own folder, and the journal of outcomes in it (EventJournal).
    QString metaDir() const;
    QString journalPath() const;
    QString stagingRoot() const;
    QString trashRoot() const;
    QString partialRoot() const;
    // The folder SerialStore keeps the serials of one repository key in,
    // and the same below the root.
    QString serialDir(const QByteArray& publicKeyRaw) const;
    static QByteArray serialFolder(const QByteArray& publicKeyRaw);
    // The file of the machine value (StagedRollout).
    QString machineValuePath() const;
    // The file IndexCache keeps the last index of the place `base` in.
    QString indexCachePath(const QUrl& base) const;
    // A QTemporaryDir template for a maintenance task's work folder (bundle
    // import, repair), on the plug-in root's file system.
    QString workFolderTemplate(const QString& purpose) const;

    // The package a partial download's file name is for ("<package>.<64
    // hex>.part"), or a staging or trash folder's name ("<package>.XXXXXX");
    // empty when the name is not one. Not checked against the host's rule.
    [[nodiscard]] static QString packageOfPartial(const QString& fileName);
    [[nodiscard]] static QString packageOfFolder(const QString& folderName);
    // The packages that have a record, by name (not checked against the
    // host's rule; a pending record alone does not count).
    [[nodiscard]] QStringList recordedPackages() const;

    // <root>/.ovra/<folder> (.ovra itself for an empty one, "records",
    // "partial"...), reached without following a link; with `create`, made
    // when missing (*made tells). The failure names the component that is
    // not a folder; without `create` a folder not there is no failure, and
    // *out is left closed.
    [[nodiscard]] RepositoryResult openOwn(const char* folder, DirHandle* out, bool create = false, bool* made = nullptr) const;

    // Creates the bookkeeping folders; fails when one of them (or .ovra/)
    // is a symbolic link or not a folder.
    RepositoryResult prepare() const;
    // Fails, naming it, when .ovra/ or one of its folders that exists is a
    // symbolic link or not a folder: writes and deletions there would land
    // wherever the link points.
    [[nodiscard]] RepositoryResult checkOwnFolders() const;
    // Whether <root>/<package> is a symbolic link (which is never taken for
    // an installed package, nor replaced or removed).
    [[nodiscard]] bool isSymlinked(const QString& package) const;
    // The refusal for a package whose folder is a symbolic link.
    [[nodiscard]] RepositoryResult symlinkedPackage(const QString& package) const;

    [[nodiscard]] bool isInstalled(const QString& package) const;
    // Installed, and the record names this entry's version and hash.
    [[nodiscard]] bool isCurrent(const QString& package, const IndexEntry& entry) const;
    // The version and hash the record of an installed package names (the
    // pending record, when the folder in place is the one it was written
    // for); false when it is not installed or the record is missing or
    // unreadable.
    [[nodiscard]] bool readRecord(const QString& package, QString* version, QString* sha256) const;

    // Removes the package's partial downloads other than `keep`.
    void removeOtherPartials(const QString& package, const QString& keep) const;
    // Removes the partial download of the version the record names: an
    // installer that died right after installing left it (caller holds the lock).
    void removeInstalledPartial(const QString& package) const;
    // For each of `files`, the installed packages' files their manifests
    // record with its size and SHA-256, as (package folder, path below it):
    // what a fetch may take instead of fetching (checked again when used).
    // Each manifest is read once, whatever the number of files.
    using LocalCopies = QVector<QPair<QString, QString>>;
    [[nodiscard]] QVector<LocalCopies> filesRecordedAs(const QVector<IndexFile>& files) const;
    // Packages that have partial downloads.
    [[nodiscard]] QStringList packagesWithPartials() const;
    // Removes every staging folder of the package (caller holds its lock);
    // false when something of them remains.
    bool removeStaging(const QString& package) const;
    // Packages that have staging folders.
    [[nodiscard]] QStringList packagesInStaging() const;
    // Deletes what a removal of the package left in the trash (caller holds
    // its lock); false when something of it remains.
    bool emptyTrash(const QString& package) const;
    // Packages that have folders in the trash.
    [[nodiscard]] QStringList packagesInTrash() const;
    // Packages with a pending record: an install died between swap and commit.
    [[nodiscard]] QStringList packagesWithPendingRecords() const;

    // Moves a folder or file of the package (one of its own bookkeeping
    // paths) into the trash in one rename (caller holds the lock): where it
    // is now, or empty when it could not be moved and is where it was.
    [[nodiscard]] QString moveToTrash(const QString& package, const QString& path) const;
    // Deletes one of the store's own paths (the package's folder, a staging
    // or trash folder, a partial download) reached from the root without
    // following a link; true when nothing is left there.
    [[nodiscard]] bool removeOwnPath(const QString& path) const;
    // The package's manifest (manifestPath()), read and written in the
    // manifests folder.
    [[nodiscard]] RepositoryResult readManifest(const QString& package, FileManifest* out) const;
    [[nodiscard]] RepositoryResult writeManifest(const QString& package, const FileManifest& manifest) const;
    // The partial download of `package` at `sha256`, opened (created when
    // missing) for reading and writing in the partial folder: the
    // descriptor, or -1 and *why.
    [[nodiscard]] int openPartial(const QString& package, const QString& sha256, RepositoryResult* why) const;

    // A new empty staging folder for the package.
    RepositoryResult makeStaging(const QString& package, QString* dir) const;
    // Whether `folder` (opened by whoever unpacks into `dir`) is the staging
    // folder `dir` names, reached from the root without following a link:
    // one swapped for a link or another folder since makeStaging() is refused.
    [[nodiscard]] RepositoryResult checkStaging(const QString& dir, const DirHandle& folder) const;
    // Moves the unpacked `stagingDir` into place as `package`, records the
    // entry, and deletes the version it replaced; the staged files and the
    // manifest are made durable before the record is, and a failed sync
    // fails the install; with `trashed`, that
    // version is moved into the trash instead, for the caller to delete, and
    // *trashed names it (empty when nothing was replaced, or when it could
    // not be moved and was deleted). On failure the package and its record
    // are as they were (the staging folder is the caller's).
    RepositoryResult install(const QString& package, const QString& stagingDir, const IndexEntry& entry,
                             QString* trashed = nullptr) const;
    // Completes a removal that died before its end (see remove); then
    // commits the pending record of an install that died after its swap, or
    // discards it (putting a version moved aside back) when the swap had not
    // happened (caller holds the lock). Success when nothing was pending.
    RepositoryResult finishInterruptedInstall(const QString& package) const;
    // Packages whose removal was under way when its process died.
    [[nodiscard]] QStringList packagesWithUnfinishedRemovals() const;
    QString removalJournalPath(const QString& package) const;

    // Removes the package: its record, then its folder (moved into the trash
    // in one rename, then deleted), its partial downloads and staging
    // (caller holds the lock). Succeeds only when nothing of it remains. The
    // removal is journaled first, so that one killed at any point is
    // completed by the next holder of the lock (finishInterruptedInstall)
    // instead of leaving the folder without a record for good.
    RepositoryResult remove(const QString& package) const;

private:
    struct Pending;
    RepositoryResult writePending(const DirHandle& records, const QString& package, const IndexEntry& entry,
                                  const QString& folder, const QString& aside) const;
    [[nodiscard]] bool readPending(const DirHandle& records, const QString& package, Pending* pending) const;
    RepositoryResult settlePendingInstall(const QString& package) const;
    RepositoryResult completeRemoval(const QString& package) const;
    [[nodiscard]] QStringList packagesIn(const char* folder, const QString& suffix) const;

    // The plug-in root (a link there followed: the user's setting); with
    // `create`, made when missing.
    [[nodiscard]] RepositoryResult openRoot(DirHandle* out, bool create = false) const;
    // The folder of the store that holds `path` (the root or one of .ovra's)
    // and the name of `path` in it.
    [[nodiscard]] RepositoryResult openParentOf(const QString& path, DirHandle* parent, QByteArray* name) const;
    // Moves `name` of `from` into the trash as "<package>.XXXXXX": where it
    // is now, or empty and *err.
    [[nodiscard]] QString moveToTrashFrom(const QString& package, const DirHandle& from, const QByteArray& name, int* err) const;

    // A value naming the folder `name` in `dir` that survives renames within
    // its file system, and a remount (the device number does not: it may
    // change when the machine starts again), and differs from any other
    // existing folder's; empty where the platform has none, or when nothing
    // is there.
    [[nodiscard]] static QString folderIdentity(const DirHandle& dir, const QByteArray& name);
    // Whether an identity a record holds (also one written with the device
    // number before it, "<dev>:<ino>") names the folder `name` in `dir`.
    [[nodiscard]] static bool isFolder(const QString& recorded, const DirHandle& dir, const QByteArray& name);
    // Makes a folder's entries (a rename just made) durable.
    [[nodiscard]] RepositoryResult syncFolder(const DirHandle& dir, const QString& shown) const;
    [[nodiscard]] Durability durability() const;
public:
    // Why this process cannot create entries in `dir` (or in its nearest
    // existing ancestor), in the system's words ("Read-only file system");
    // empty when it seems it could.
    [[nodiscard]] static QString whyNotWritable(const QString& dir);

private:
    // What is at `path`, without following a final symbolic link.
    enum class Kind { Absent, Folder, Symlink, Other };
    [[nodiscard]] static Kind kindOf(const QString& path);

    QString root_;
    Durability durability_;
};

} // namespace ovrarepo
