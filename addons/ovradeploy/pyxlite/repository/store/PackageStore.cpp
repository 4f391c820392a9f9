#include "PackageStore.h"

#include "FileManifest.h"
#include "Sha256.h"

#include "FolderExchange.h"
#include "InstallStepHook.h"
#include "RepositoryLog.h"
#include "TreeRemoval.h"

#include <QDir>
#include <QHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>

#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ovrarepo {
namespace {

const QString kMeta = QStringLiteral("/.ovra");
// The bookkeeping folders below .ovra/.
constexpr const char* kOwnFolders[] = {"records", "manifests", "partial", "staging", "trash", "locks", "index"};
const QString kPendingSuffix = QStringLiteral(".pending");
const QString kRemovingSuffix = QStringLiteral(".removing");
constexpr qint64 kMaxRecordBytes = 1 << 16;

RepositoryResult fsError(const QString& why) { return RepositoryResult::failure(RepositoryError::FileSystem, why); }

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Removes the package's "<package>.XXXXXX" entries below `dir`; false when
// something of them remains.
bool removeFoldersOf(const QString& dir, const QString& package)
{
    const QDir folder(dir);
    bool all = true;
    for (const QString& name :
         folder.entryList({package + ".??????"}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        all = TreeRemoval::remove(folder.filePath(name)) && all;
    return all;
}

bool exists(const QString& path)
{
    const QFileInfo fi(path);
    return fi.exists() || fi.isSymLink();
}

bool renamePath(const QString& from, const QString& to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Moving a folder to another parent rewrites its ".." entry, which needs
// write permission on the folder itself: a package may come read-only.
void makeMovable(const QString& dir)
{
    const QFileInfo fi(dir);
    if (fi.isDir() && !fi.isSymLink() && !(fi.permissions() & QFileDevice::WriteOwner))
        QFile::setPermissions(dir, fi.permissions() | QFileDevice::WriteOwner);
}

// A free name for a folder below `dir`: "<package>.XXXXXX", as staging
// folders are named, so that the leftover cleaning finds it.
QString freeName(const QString& dir, const QString& package)
{
    QTemporaryDir tmp(dir + '/' + package + ".XXXXXX");
    if (!tmp.isValid() || !QDir().rmdir(tmp.path()))
        return QString();
    tmp.setAutoRemove(false);
    return tmp.path();
}

bool readObject(const QString& path, Json::Value* out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxRecordBytes)
        return false;
    const QByteArray bytes = f.read(kMaxRecordBytes);
    try {
        Json::Reader reader(Json::Features::strictMode());
        return reader.parse(bytes.constData(), bytes.constData() + bytes.size(), *out, false) && out->isObject();
    } catch (...) {
        return false;
    }
}

QString member(const Json::Value& object, const char* name)
{
    const Json::Value& v = object[name];
    return v.isString() ? QString::fromStdString(v.asString()) : QString();
}

} // namespace

/* .ovra/records/<package>.json:
 *   {"version": "...", "sha256": "<hex>", "file": "...", "folder": "<id>", "aside": "<path>"}
 * "folder" and "aside" serve the commit (see install) and are not read from
 * a committed record. A missing or unreadable record only makes the next
 * fetch install the package again.
 *
 * .ovra/records/<package>.pending: the same, written (and synced) before an
 * install swaps its folder into place and renamed over the record after.
 * "folder" is the identity of the new folder (folderIdentity), which moves
 * with it: the pending record is true exactly when the folder in place has
 * that identity. "aside", where the platform cannot swap in one step, is the
 * path the old version is moved to for the moment between two renames. */
struct PackageStore::Pending {
    QString version;
    QString sha256;
    QString folder;
    QString aside;
};

PackageStore::PackageStore(const QString& root, Durability durability)
    : root_(QDir::cleanPath(root)), durability_(durability)
{
}

Durability PackageStore::durability() const { return InstallSync::resolve(durability_, root_); }

RepositoryResult PackageStore::syncFolder(const QString& path) const { return InstallSync::syncFolder(path, durability()); }

bool PackageStore::isFolder(const QString& recorded, const QString& path)
{
    const QString current = folderIdentity(path);
    if (recorded.isEmpty() || current.isEmpty())
        return false;
    return recorded == current || recorded.section(QLatin1Char(':'), -1) == current;
}

QString PackageStore::packageDir(const QString& package) const { return root_ + '/' + package; }
QString PackageStore::lockPath(const QString& package) const { return root_ + kMeta + "/locks/" + package + ".lock"; }
QString PackageStore::recordPath(const QString& package) const { return root_ + kMeta + "/records/" + package + ".json"; }
QString PackageStore::manifestPath(const QString& package) const { return root_ + kMeta + "/manifests/" + package + ".json"; }
QString PackageStore::pendingRecordPath(const QString& package) const
{
    return root_ + kMeta + "/records/" + package + kPendingSuffix;
}
QString PackageStore::removalJournalPath(const QString& package) const
{
    return root_ + kMeta + "/records/" + package + kRemovingSuffix;
}
QString PackageStore::metaDir() const { return root_ + kMeta; }
QString PackageStore::journalPath() const { return root_ + kMeta + "/events.jsonl"; }
QString PackageStore::stagingRoot() const { return root_ + kMeta + "/staging"; }
QString PackageStore::trashRoot() const { return root_ + kMeta + "/trash"; }

QString PackageStore::partialRoot() const { return root_ + kMeta + "/partial"; }

QString PackageStore::partialPath(const QString& package, const QString& sha256) const
{
    return partialRoot() + '/' + package + '.' + sha256 + ".part";
}

QString PackageStore::serialDir(const QByteArray& publicKeyRaw) const
{
    return root_ + kMeta + "/serial/" + Sha256::hexOf(publicKeyRaw).left(32);
}

QString PackageStore::machineValuePath() const { return root_ + kMeta + "/machine"; }

QString PackageStore::indexCachePath(const QUrl& base) const
{
    return root_ + kMeta + "/index/" + Sha256::hexOf(base.toString(QUrl::FullyEncoded).toUtf8()).left(32);
}

QString PackageStore::workFolderTemplate(const QString& purpose) const { return root_ + kMeta + '/' + purpose + ".XXXXXX"; }

QString PackageStore::packageOfPartial(const QString& fileName)
{
    const int length = fileName.size() - 1 - 64 - 5;
    if (length <= 0 || !fileName.endsWith(QLatin1String(".part")) || fileName.at(length) != QLatin1Char('.'))
        return QString();
    return fileName.left(length);
}

QString PackageStore::packageOfFolder(const QString& folderName)
{
    const int dot = folderName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? folderName.left(dot) : QString();
}

QStringList PackageStore::recordedPackages() const
{
    QStringList out;
    const QString suffix = QStringLiteral(".json");
    for (const QString& name : QDir(root_ + kMeta + "/records").entryList({'*' + suffix}, QDir::Files | QDir::Hidden, QDir::Name))
        out.append(name.left(name.size() - suffix.size()));
    return out;
}

RepositoryResult PackageStore::prepare() const
{
    // Checked before and after: mkpath follows a link it finds.
    const RepositoryResult before = checkOwnFolders();
    if (!before.ok())
        return before;
    bool made = false;
    for (const char* sub : kOwnFolders) {
        const QString dir = root_ + kMeta + '/' + QLatin1String(sub);
        if (QFileInfo(dir).isDir())
            continue;
        made = true;
        if (!QDir().mkpath(dir)) {
            const QString why = whyNotWritable(dir);
            return RepositoryResult::failure(RepositoryError::WriteFailed,
                                             why.isEmpty() ? QStringLiteral("Cannot create %1.").arg(dir)
                                                           : QStringLiteral("Cannot create %1: %2.").arg(dir, why));
        }
    }
    // New bookkeeping folders reach the disk before a record is put in them.
    if (made) {
        for (const QString& dir : {root_ + kMeta, root_}) {
            const RepositoryResult synced = syncFolder(dir);
            if (!synced.ok())
                return synced;
        }
    }
    return checkOwnFolders();
}

RepositoryResult PackageStore::checkOwnFolders() const
{
    QStringList paths{root_ + kMeta, root_ + kMeta + QStringLiteral("/serial")};
    for (const char* sub : kOwnFolders)
        paths.append(root_ + kMeta + '/' + QLatin1String(sub));
    for (const QString& path : paths) {
        switch (kindOf(path)) {
        case Kind::Absent:
        case Kind::Folder:
            break;
        case Kind::Symlink:
            return fsError(QStringLiteral("%1 is a symbolic link, which the client does not follow: "
                                          "replace it with a folder.").arg(path));
        case Kind::Other:
            return fsError(QStringLiteral("Cannot create %1: something that is not a folder is in its place.").arg(path));
        }
    }
    return RepositoryResult::success();
}

bool PackageStore::isSymlinked(const QString& package) const { return kindOf(packageDir(package)) == Kind::Symlink; }

RepositoryResult PackageStore::symlinkedPackage(const QString& package) const
{
    return fsError(QStringLiteral("%1 is a symbolic link, not a package folder: it was left as it is.").arg(packageDir(package)));
}

bool PackageStore::isInstalled(const QString& package) const { return kindOf(packageDir(package)) == Kind::Folder; }

bool PackageStore::isCurrent(const QString& package, const IndexEntry& entry) const
{
    QString version, sha256;
    return readRecord(package, &version, &sha256) && version == entry.version && sha256 == entry.sha256;
}

bool PackageStore::readPending(const QString& package, Pending* pending) const
{
    Json::Value v;
    if (!readObject(pendingRecordPath(package), &v))
        return false;
    pending->version = member(v, "version");
    pending->sha256 = member(v, "sha256");
    pending->folder = member(v, "folder");
    pending->aside = member(v, "aside");
    return !pending->version.isEmpty() && !pending->sha256.isEmpty();
}

bool PackageStore::readRecord(const QString& package, QString* version, QString* sha256) const
{
    if (!isInstalled(package))
        return false;
    Pending pending;
    if (readPending(package, &pending) && isFolder(pending.folder, packageDir(package))) {
        *version = pending.version;
        *sha256 = pending.sha256;
        return true;
    }
    Json::Value v;
    if (!readObject(recordPath(package), &v) || !v["version"].isString() || !v["sha256"].isString())
        return false;
    *version = member(v, "version");
    *sha256 = member(v, "sha256");
    return true;
}

RepositoryResult PackageStore::writePending(const QString& package, const IndexEntry& entry, const QString& folder,
                                            const QString& aside) const
{
    Json::Value v(Json::objectValue);
    v["version"] = entry.version.toStdString();
    v["sha256"] = entry.sha256.toStdString();
    v["file"] = entry.file.toStdString();
    v["folder"] = folder.toStdString();
    v["aside"] = aside.toStdString();
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const QByteArray bytes = QByteArray::fromStdString(Json::writeString(builder, v) + '\n');
    // QSaveFile: complete or absent, and on disk before the swap.
    QSaveFile f(pendingRecordPath(package));
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        return RepositoryResult::failure(RepositoryError::WriteFailed,
                                         QStringLiteral("Cannot write the record of %1 (%2): %3.")
                                             .arg(package, pendingRecordPath(package), f.errorString()));
    const RepositoryResult synced = syncFolder(QFileInfo(pendingRecordPath(package)).absolutePath());
    if (!synced.ok())
        QFile::remove(pendingRecordPath(package));
    return synced;
}

void PackageStore::removeOtherPartials(const QString& package, const QString& keep) const
{
    QDir dir(root_ + kMeta + "/partial");
    const QString keepName = QFileInfo(keep).fileName();
    // "<package>.<64 hex>.part" exactly: "a.*.part" would match package "a.b" too.
    const int length = package.size() + 1 + 64 + 5;
    if (!checkOwnFolders().ok())
        return;
    for (const QString& name : dir.entryList({package + ".*.part"}, QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.size() == length && name != keepName && !dir.remove(name))
            qCDebug(lcRepository) << "cannot remove the old partial download" << dir.filePath(name);
    }
}

void PackageStore::removeInstalledPartial(const QString& package) const
{
    QString version, sha256;
    if (readRecord(package, &version, &sha256) && sha256.size() == 64)
        QFile::remove(partialPath(package, sha256));
}

QStringList PackageStore::packagesWithPartials() const
{
    QStringList out;
    for (const QString& name : QDir(partialRoot()).entryList({"*.part"}, QDir::Files | QDir::Hidden | QDir::System)) {
        const QString package = packageOfPartial(name);
        if (!package.isEmpty() && !out.contains(package))
            out.append(package);
    }
    return out;
}

bool PackageStore::removeStaging(const QString& package) const
{
    return checkOwnFolders().ok() && removeFoldersOf(stagingRoot(), package);
}

QStringList PackageStore::packagesIn(const QString& dir, const QString& suffix) const
{
    QStringList out;
    for (const QString& name : QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        QString package;
        if (!suffix.isEmpty()) {
            if (name.endsWith(suffix))
                package = name.left(name.size() - suffix.size());
        } else {
            package = packageOfFolder(name);
        }
        if (!package.isEmpty() && !out.contains(package))
            out.append(package);
    }
    return out;
}

QVector<PackageStore::LocalCopies> PackageStore::filesRecordedAs(const QVector<IndexFile>& files) const
{
    QVector<LocalCopies> out(files.size());
    // What is looked for, by size and digest (a manifest holds the 32 bytes).
    QHash<QPair<qint64, QByteArray>, QVector<int>> wanted;
    for (int i = 0; i < files.size(); ++i) {
        const QByteArray digest = QByteArray::fromHex(files[i].sha256.toLatin1());
        if (digest.size() == 32)
            wanted[{files[i].size, digest}].append(i);
    }
    if (wanted.isEmpty())
        return out;
    for (const QString& package : packagesIn(root_ + kMeta + "/manifests", QStringLiteral(".json"))) {
        FileManifest m;
        if (!isInstalled(package) || !FileManifest::read(manifestPath(package), &m).ok())
            continue;
        for (auto it = m.items.constBegin(); it != m.items.constEnd(); ++it) {
            if (it->symlink)
                continue;
            const auto found = wanted.constFind({it->size, it->sha256});
            if (found == wanted.constEnd())
                continue;
            for (int i : *found)
                out[i].append({packageDir(package), it.key()});
        }
    }
    return out;
}

QStringList PackageStore::packagesInStaging() const { return packagesIn(stagingRoot(), QString()); }

QStringList PackageStore::packagesInTrash() const { return packagesIn(trashRoot(), QString()); }

QStringList PackageStore::packagesWithPendingRecords() const { return packagesIn(root_ + kMeta + "/records", kPendingSuffix); }

QStringList PackageStore::packagesWithUnfinishedRemovals() const
{
    return packagesIn(root_ + kMeta + "/records", kRemovingSuffix);
}

bool PackageStore::emptyTrash(const QString& package) const
{
    return checkOwnFolders().ok() && removeFoldersOf(trashRoot(), package);
}

RepositoryResult PackageStore::makeStaging(const QString& package, QString* dir) const
{
    const RepositoryResult own = checkOwnFolders();
    if (!own.ok())
        return own;
    QTemporaryDir tmp(stagingRoot() + '/' + package + ".XXXXXX");
    if (!tmp.isValid())
        return RepositoryResult::failure(RepositoryError::WriteFailed,
                                         QStringLiteral("Cannot create a staging folder in %1: %2.").arg(stagingRoot(), tmp.errorString()));
    tmp.setAutoRemove(false);
    // Installed packages are read by the whole user session, as if unpacked
    // there directly (QTemporaryDir makes the folder private).
    QFile::setPermissions(tmp.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther);
    *dir = tmp.path();
    return RepositoryResult::success();
}

/* The order of an install, so that every failure leaves the old state and a
 * death or a power cut at any point leaves the old state or one the next run
 * completes:
 *   0. the staged files and folders, and the manifest, durable (one syncfs
 *      of the root's file system, or each file and folder synced);
 *   1. the pending record, naming the new folder by its identity, synced
 *      with its folder;
 *   2. the swap (the old version lands in staging) or, for a first install,
 *      the rename into place; the root's folder synced;
 *   3. the pending record renamed over the record: the commit; the records'
 *      folder synced;
 *   4. the old version deleted.
 * A failure at 0 or 1 changes nothing; one at 2 or 3 undoes 2. Readers take
 * the pending record as the record while the new folder is in place, so they
 * never see the two disagree. The pending record is durable only once the
 * files are, so the next run commits it only over whole files. */
QString PackageStore::moveToTrash(const QString& package, const QString& path) const
{
    if (!checkOwnFolders().ok())
        return QString();
    makeMovable(path);
    QDir().mkpath(trashRoot());
    const QString trashed = freeName(trashRoot(), package);
    return !trashed.isEmpty() && renamePath(path, trashed) ? trashed : QString();
}

RepositoryResult PackageStore::install(const QString& package, const QString& stagingDir, const IndexEntry& entry,
                                       QString* trashed) const
{
    if (trashed != nullptr)
        trashed->clear();
    const RepositoryResult own = checkOwnFolders();
    if (!own.ok())
        return own;
    if (isSymlinked(package))
        return symlinkedPackage(package);
    const QString target = packageDir(package);
    const QString identity = folderIdentity(stagingDir);
    const QFileInfo existing(target);
    const bool replacing = existing.exists() || existing.isSymLink();
    // Chosen before the journal is written, so that it can name it.
    const QString aside = replacing ? freeName(stagingRoot(), package) : QString();
    if (replacing && aside.isEmpty())
        return fsError(QStringLiteral("Cannot make room to replace %1.").arg(package));
    if (replacing)
        makeMovable(target);
    const Durability durability = this->durability();
    RepositoryResult durable = InstallSync::syncTree(stagingDir, root_, durability);
    if (durable.ok())
        durable = syncFolder(QFileInfo(manifestPath(package)).absolutePath());
    if (!durable.ok())
        return RepositoryResult::failure(durable.error, QStringLiteral("Cannot install %1: %2").arg(package, durable.message));
    const RepositoryResult journaled = writePending(package, entry, identity, aside);
    if (!journaled.ok())
        return journaled;
    installStep("journaled");

    enum class Moved { Renamed, Swapped, TwoRenames } moved = Moved::Renamed;
    QString oldCopy; // where the old version is once the new one is in place
    if (!replacing) {
        // rename() of a folder never replaces an existing non-empty folder,
        // so this fails rather than clobbers when one appeared meanwhile.
        if (!renamePath(stagingDir, target)) {
            const QString err = errnoText();
            QFile::remove(pendingRecordPath(package));
            return fsError(QStringLiteral("Cannot move the package into %1: %2.").arg(target, err));
        }
    } else {
        QString why;
        switch (FolderExchange::exchange(stagingDir, target, &why)) {
        case FolderExchange::Result::Swapped:
            moved = Moved::Swapped;
            oldCopy = stagingDir;
            break;
        case FolderExchange::Result::Failed:
            QFile::remove(pendingRecordPath(package));
            return fsError(QStringLiteral("Cannot swap the new version of %1 into place: %2.").arg(package, why));
        case FolderExchange::Result::Unsupported:
            // Two renames: the package is missing for the moment between
            // them; the pending record names where it is meanwhile.
            if (!renamePath(target, aside)) {
                const QString err = errnoText();
                QFile::remove(pendingRecordPath(package));
                return fsError(QStringLiteral("Cannot move the old version of %1 aside: %2.").arg(package, err));
            }
            if (!renamePath(stagingDir, target)) {
                const QString err = errnoText();
                if (!renamePath(aside, target))
                    return fsError(QStringLiteral("Cannot put %1 back after a failed replacement: %2.").arg(package, errnoText()));
                QFile::remove(pendingRecordPath(package));
                return fsError(QStringLiteral("Cannot move the package into %1: %2.").arg(target, err));
            }
            moved = Moved::TwoRenames;
            oldCopy = aside;
            break;
        }
    }
    installStep("exchanged");

    // The move reaches the disk before the record that names its result.
    const RepositoryResult moveSynced = syncFolder(root_);
    if (!moveSynced.ok() || !renamePath(pendingRecordPath(package), recordPath(package))) {
        const QString err = moveSynced.ok() ? errnoText() : moveSynced.message;
        // Undo the move, so that the record, which still names the old
        // state, stays true.
        bool undone = false;
        switch (moved) {
        case Moved::Renamed:
            undone = renamePath(target, stagingDir);
            break;
        case Moved::Swapped: {
            QString ignored;
            undone = FolderExchange::exchange(stagingDir, target, &ignored) == FolderExchange::Result::Swapped;
            break;
        }
        case Moved::TwoRenames:
            undone = renamePath(target, stagingDir) && renamePath(aside, target);
            break;
        }
        // When this fails too, the pending record no longer matches the
        // folder in place and the next run discards it.
        QFile::remove(pendingRecordPath(package));
        if (!undone)
            return fsError(QStringLiteral("Cannot record %1 (%2), nor put the previous state back: %3.")
                               .arg(package, err, errnoText()));
        return RepositoryResult::failure(RepositoryError::WriteFailed,
                                         QStringLiteral("Cannot write the record of %1 (%2): %3; the previous state was kept.")
                                             .arg(package, recordPath(package), err));
    }
    // Committed: the old record is gone, so a failure here cannot put it
    // back; it is told, and the next run finds the new version recorded or,
    // when the disk lost the rename, the pending record to commit again.
    const RepositoryResult recordSynced = syncFolder(QFileInfo(recordPath(package)).absolutePath());
    if (!recordSynced.ok())
        return RepositoryResult::failure(recordSynced.error,
                                         QStringLiteral("%1 is in place, but its record may not have reached the disk: %2")
                                             .arg(package, recordSynced.message));
    installStep("recorded");
    if (!oldCopy.isEmpty() && trashed != nullptr) {
        *trashed = moveToTrash(package, oldCopy);
        if (!trashed->isEmpty())
            return RepositoryResult::success();
    }
    if (!oldCopy.isEmpty() && !TreeRemoval::remove(oldCopy))
        qCWarning(lcRepository, "The replaced version of %s stays in %s until the next run: it cannot be deleted.",
                  qPrintable(package), qPrintable(oldCopy));
    return RepositoryResult::success();
}

RepositoryResult PackageStore::finishInterruptedInstall(const QString& package) const
{
    if (exists(removalJournalPath(package))) {
        if (isSymlinked(package))
            return symlinkedPackage(package);
        return completeRemoval(package);
    }
    return settlePendingInstall(package);
}

RepositoryResult PackageStore::settlePendingInstall(const QString& package) const
{
    const QString pendingPath = pendingRecordPath(package);
    if (!exists(pendingPath))
        return RepositoryResult::success();
    Pending pending;
    const bool readable = readPending(package, &pending);
    if (readable && isFolder(pending.folder, packageDir(package))) {
        // The swap happened: the new version is whole in place (its files
        // were durable before the pending record was written), the swap
        // reaches the disk before the commit does.
        const RepositoryResult moveSynced = syncFolder(root_);
        if (!moveSynced.ok())
            return moveSynced;
        if (!renamePath(pendingPath, recordPath(package)))
            return fsError(QStringLiteral("Cannot complete the record of %1: %2.").arg(package, errnoText()));
        return syncFolder(QFileInfo(recordPath(package)).absolutePath());
    }
    // It had not: the old version is in place, or moved aside for the moment
    // between two renames. The new one in staging goes with staging.
    const QString stagingPrefix = stagingRoot() + '/' + package + '.';
    if (readable && !isInstalled(package) && !exists(packageDir(package)) && pending.aside.startsWith(stagingPrefix)
        && QFileInfo(pending.aside).isDir() && !renamePath(pending.aside, packageDir(package)))
        return fsError(QStringLiteral("Cannot put the previous version of %1 back: %2.").arg(package, errnoText()));
    if (!QFile::remove(pendingPath))
        return fsError(QStringLiteral("Cannot remove %1.").arg(pendingPath));
    return syncFolder(QFileInfo(pendingPath).absolutePath());
}

RepositoryResult PackageStore::remove(const QString& package) const
{
    const RepositoryResult own = checkOwnFolders();
    if (!own.ok())
        return own;
    if (isSymlinked(package))
        return symlinkedPackage(package);
    // The journal before anything goes: from here on the removal is one that
    // a later run completes, whenever this process dies.
    const QString journal = removalJournalPath(package);
    if (!exists(journal)) {
        // A package installed by other means may have no records folder yet.
        QDir().mkpath(QFileInfo(journal).absolutePath());
        QSaveFile f(journal);
        if (!f.open(QIODevice::WriteOnly) || !f.commit())
            return RepositoryResult::failure(RepositoryError::WriteFailed,
                                             QStringLiteral("Cannot start the removal of %1 (%2): %3.")
                                                 .arg(package, journal, f.errorString()));
        const RepositoryResult journalSynced = syncFolder(QFileInfo(journal).absolutePath());
        if (!journalSynced.ok()) {
            QFile::remove(journal);
            return journalSynced;
        }
    }
    installStep("journaled-removal");
    return completeRemoval(package);
}

RepositoryResult PackageStore::completeRemoval(const QString& package) const
{
    // An install that died half-way is settled first, so that what is
    // removed below is one version; the pending record goes anyway.
    (void)settlePendingInstall(package);
    // The record first: a folder without a record is fetched again, a record
    // without its folder means nothing.
    bool hadRecord = false;
    for (const QString& record : {recordPath(package), pendingRecordPath(package)}) {
        if (!exists(record))
            continue;
        if (!QFile::remove(record))
            return fsError(QStringLiteral("Cannot remove %1.").arg(record));
        hadRecord = true;
    }
    QFile::remove(manifestPath(package));
    // Gone from the disk before any file is: a record never outlives its files.
    if (hadRecord) {
        const RepositoryResult unrecorded = syncFolder(QFileInfo(recordPath(package)).absolutePath());
        if (!unrecorded.ok())
            return unrecorded;
    }
    installStep("unrecorded");
    if (isInstalled(package)) {
        // Out of the way in one rename: the package is whole or absent,
        // whenever this process dies.
        if (moveToTrash(package, packageDir(package)).isEmpty())
            return fsError(QStringLiteral("Cannot move %1 into %2: %3.").arg(packageDir(package), trashRoot(), errnoText()));
        installStep("trashed");
    }
    // Without record and folder, what is left (trash, staging, partial
    // downloads) is every run's to delete: the journal has served.
    if (!QFile::remove(removalJournalPath(package)) && exists(removalJournalPath(package)))
        return fsError(QStringLiteral("Cannot remove %1.").arg(removalJournalPath(package)));
    const bool emptied = emptyTrash(package);
    removeOtherPartials(package, QString());
    const bool unstaged = removeStaging(package);
    QStringList remains;
    if (exists(packageDir(package)) && isInstalled(package))
        remains << packageDir(package);
    if (!emptied)
        remains << trashRoot() + '/' + package + ".*";
    if (!unstaged)
        remains << stagingRoot() + '/' + package + ".*";
    if (packagesWithPartials().contains(package))
        remains << partialRoot() + '/' + package + ".*.part";
    if (!remains.isEmpty())
        return fsError(QStringLiteral("Cannot delete all of %1: %2 remain.").arg(package, remains.join(QStringLiteral(", "))));
    return RepositoryResult::success();
}

} // namespace ovrarepo
