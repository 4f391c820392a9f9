#include "PackageStore.h"

#include "FileManifest.h"
#include "Sha256.h"

#include "InstallStepHook.h"
#include "RepositoryLog.h"
#include "TreeRemoval.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace ovrarepo {
namespace {

const QString kMeta = QStringLiteral("/.ovra");
// The bookkeeping folders below .ovra/.
constexpr const char* kOwnFolders[] = {"records", "manifests", "partial", "staging", "trash", "locks", "index"};
const QString kPendingSuffix = QStringLiteral(".pending");
const QString kRemovingSuffix = QStringLiteral(".removing");
constexpr qint64 kMaxRecordBytes = 1 << 16;
// A staging or trash folder's name: "<package>." and six letters or digits.
constexpr int kUniqueLength = 6;

RepositoryResult fsError(const QString& why) { return RepositoryResult::failure(RepositoryError::FileSystem, why); }

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

QByteArray nameOf(const QString& text) { return QFile::encodeName(text); }

// Removes the package's "<package>.XXXXXX" entries of `dir`; false when
// something of them remains.
bool removeFoldersOf(const DirHandle& dir, const QString& package)
{
    const QByteArray prefix = nameOf(package) + '.';
    int err = 0;
    QList<QByteArray> names = dir.entries(&err);
    // In the order of their names, as the leftovers were always deleted.
    std::sort(names.begin(), names.end());
    bool all = err == 0;
    for (const QByteArray& name : names) {
        if (name.size() == prefix.size() + kUniqueLength && name.startsWith(prefix))
            all = TreeRemoval::removeAt(dir, name) && all;
    }
    return all;
}

bool readObject(const DirHandle& dir, const QByteArray& name, Json::Value* out)
{
    int err = 0;
    const QByteArray bytes = dir.isOpen() ? dir.readFile(name, kMaxRecordBytes, &err) : QByteArray();
    if (!dir.isOpen() || err != 0)
        return false;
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

QByteArray recordName(const QString& package) { return nameOf(package) + ".json"; }
QByteArray pendingName(const QString& package) { return nameOf(package + kPendingSuffix); }
QByteArray removingName(const QString& package) { return nameOf(package + kRemovingSuffix); }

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

RepositoryResult PackageStore::syncFolder(const DirHandle& dir, const QString& shown) const
{
    return InstallSync::syncFolder(dir, shown, durability());
}

bool PackageStore::isFolder(const QString& recorded, const DirHandle& dir, const QByteArray& name)
{
    const QString current = folderIdentity(dir, name);
    if (recorded.isEmpty() || current.isEmpty())
        return false;
    return recorded == current || recorded.section(QLatin1Char(':'), -1) == current;
}

RepositoryResult PackageStore::openRoot(DirHandle* out, bool create) const
{
    // The root and the folders above it are the user's: made as a path.
    if (create && !QFileInfo::exists(root_) && !QDir().mkpath(root_)) {
        const QString why = whyNotWritable(root_);
        return RepositoryResult::failure(RepositoryError::WriteFailed, why.isEmpty() ? QStringLiteral("Cannot create %1.").arg(root_)
                                                                                     : QStringLiteral("Cannot create %1: %2.").arg(root_, why));
    }
    int err = 0;
    *out = DirHandle::open(nameOf(root_), DirHandle::Access::Read, &err);
    if (out->isOpen())
        return RepositoryResult::success();
    return fsError(QStringLiteral("Cannot open the plug-in root %1: %2.").arg(root_, errnoText(err)));
}

RepositoryResult PackageStore::openOwn(const char* folder, DirHandle* out, bool create, bool* made) const
{
    DirHandle root;
    const RepositoryResult opened = openRoot(&root, create);
    if (!opened.ok())
        return opened;
    const QByteArray relative = *folder ? QByteArray(".ovra/") + folder : QByteArray(".ovra");
    int err = 0, reached = 0;
    *out = root.folder(relative, DirHandle::Access::Read, &err, create, 0755, made, &reached);
    if (out->isOpen())
        return RepositoryResult::success();
    const QStringList parts = QString::fromLatin1(relative).split(QLatin1Char('/'));
    const QString at = root_ + '/' + parts.mid(0, std::min<int>(reached + 1, parts.size())).join(QLatin1Char('/'));
    switch (err) {
    case ELOOP:
        return fsError(QStringLiteral("%1 is a symbolic link, which the client does not follow: replace it with a folder.").arg(at));
    case ENOTDIR:
        return fsError(QStringLiteral("Cannot create %1: something that is not a folder is in its place.").arg(at));
    case ENOENT:
        // Nothing there yet: nothing to read or remove.
        if (!create)
            return RepositoryResult::success();
        break;
    default:
        break;
    }
    if (create)
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Cannot create %1: %2.").arg(at, errnoText(err)));
    return fsError(QStringLiteral("Cannot open %1: %2.").arg(at, errnoText(err)));
}

RepositoryResult PackageStore::openParentOf(const QString& path, DirHandle* parent, QByteArray* name) const
{
    const QString clean = QDir::cleanPath(path);
    const int slash = clean.lastIndexOf(QLatin1Char('/'));
    const QString folder = clean.left(slash);
    *name = nameOf(clean.mid(slash + 1));
    if (slash > 0 && folder == root_)
        return openRoot(parent);
    for (const char* own : kOwnFolders) {
        if (folder == root_ + kMeta + '/' + QLatin1String(own))
            return openOwn(own, parent);
    }
    return fsError(QStringLiteral("%1 is not a path of the store in %2.").arg(path, root_));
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
    return root_ + '/' + QFile::decodeName(serialFolder(publicKeyRaw));
}

QByteArray PackageStore::serialFolder(const QByteArray& publicKeyRaw)
{
    return QByteArray(".ovra/serial/") + Sha256::hexOf(publicKeyRaw).left(32).toLatin1();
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
    DirHandle records;
    if (!openOwn("records", &records).ok())
        return out;
    int err = 0;
    for (const QByteArray& entry : records.entries(&err)) {
        const QString name = QFile::decodeName(entry);
        if (name.endsWith(suffix) && name.size() > suffix.size() && records.kindOf(entry) == DirHandle::Kind::File)
            out.append(name.left(name.size() - suffix.size()));
    }
    out.sort();
    return out;
}

RepositoryResult PackageStore::prepare() const
{
    // Named before anything is made: a link where a folder should be.
    const RepositoryResult before = checkOwnFolders();
    if (!before.ok())
        return before;
    bool made = false;
    for (const char* sub : kOwnFolders) {
        DirHandle dir;
        bool madeThis = false;
        const RepositoryResult opened = openOwn(sub, &dir, true, &madeThis);
        if (!opened.ok()) {
            // The system's reason, from the nearest folder that exists.
            const QString path = root_ + kMeta + '/' + QLatin1String(sub);
            const QString why = whyNotWritable(path);
            if (opened.error == RepositoryError::WriteFailed && !why.isEmpty())
                return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Cannot create %1: %2.").arg(path, why));
            return opened;
        }
        made = made || madeThis;
    }
    // New bookkeeping folders reach the disk before a record is put in them.
    if (made) {
        DirHandle meta, root;
        RepositoryResult synced = openOwn("", &meta);
        if (synced.ok())
            synced = syncFolder(meta, root_ + kMeta);
        if (synced.ok())
            synced = openRoot(&root);
        if (synced.ok())
            synced = syncFolder(root, root_);
        if (!synced.ok())
            return synced;
    }
    return RepositoryResult::success();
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

bool PackageStore::readPending(const DirHandle& records, const QString& package, Pending* pending) const
{
    Json::Value v;
    if (!readObject(records, pendingName(package), &v))
        return false;
    pending->version = member(v, "version");
    pending->sha256 = member(v, "sha256");
    pending->folder = member(v, "folder");
    pending->aside = member(v, "aside");
    return !pending->version.isEmpty() && !pending->sha256.isEmpty();
}

bool PackageStore::readRecord(const QString& package, QString* version, QString* sha256) const
{
    DirHandle root, records;
    if (!openRoot(&root).ok() || root.kindOf(nameOf(package)) != DirHandle::Kind::Folder || !openOwn("records", &records).ok())
        return false;
    Pending pending;
    if (readPending(records, package, &pending) && isFolder(pending.folder, root, nameOf(package))) {
        *version = pending.version;
        *sha256 = pending.sha256;
        return true;
    }
    Json::Value v;
    if (!readObject(records, recordName(package), &v) || !v["version"].isString() || !v["sha256"].isString())
        return false;
    *version = member(v, "version");
    *sha256 = member(v, "sha256");
    return true;
}

RepositoryResult PackageStore::writePending(const DirHandle& records, const QString& package, const IndexEntry& entry,
                                            const QString& folder, const QString& aside) const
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
    // Complete or absent, and on disk (with its folder) before the swap.
    const int err = records.writeFileAtomically(pendingName(package), bytes, 0666, durability() != Durability::Off);
    if (err != 0) {
        (void)records.removeFile(pendingName(package));
        return RepositoryResult::failure(RepositoryError::WriteFailed,
                                         QStringLiteral("Cannot write the record of %1 (%2): %3.")
                                             .arg(package, pendingRecordPath(package), errnoText(err)));
    }
    return RepositoryResult::success();
}

RepositoryResult PackageStore::readManifest(const QString& package, FileManifest* out) const
{
    DirHandle manifests;
    const RepositoryResult opened = openOwn("manifests", &manifests);
    if (!opened.ok())
        return opened;
    int err = ENOENT;
    const QByteArray bytes = manifests.isOpen() ? manifests.readFile(recordName(package), FileManifest::kMaxBytes, &err) : QByteArray();
    if (err == EFBIG)
        return fsError(QStringLiteral("%1 is larger than %2 bytes.").arg(manifestPath(package)).arg(FileManifest::kMaxBytes));
    if (err != 0)
        return fsError(QStringLiteral("Cannot read %1: %2.").arg(manifestPath(package), errnoText(err)));
    return FileManifest::parse(bytes, manifestPath(package), out);
}

RepositoryResult PackageStore::writeManifest(const QString& package, const FileManifest& manifest) const
{
    DirHandle manifests;
    const RepositoryResult opened = openOwn("manifests", &manifests, true);
    if (!opened.ok())
        return opened;
    return manifest.writeIn(manifests, recordName(package), manifestPath(package));
}

int PackageStore::openPartial(const QString& package, const QString& sha256, RepositoryResult* why) const
{
    DirHandle partial;
    *why = openOwn("partial", &partial, true);
    if (!why->ok())
        return -1;
    const QString path = partialPath(package, sha256);
    int err = 0;
    const int fd = partial.openFile(nameOf(QFileInfo(path).fileName()), O_RDWR | O_CREAT, 0644, &err);
    if (fd >= 0)
        return fd;
    if (err == ELOOP)
        *why = RepositoryResult::failure(RepositoryError::FileSystem,
                                         QStringLiteral("%1 is a symbolic link, which the client does not follow.").arg(path));
    else
        *why = RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Cannot write %1: %2.").arg(path, errnoText(err)));
    return -1;
}

void PackageStore::removeOtherPartials(const QString& package, const QString& keep) const
{
    DirHandle partial;
    if (!openOwn("partial", &partial).ok())
        return;
    const QByteArray keepName = nameOf(QFileInfo(keep).fileName());
    const QByteArray prefix = nameOf(package) + '.';
    // "<package>.<64 hex>.part" exactly: "a.*.part" would match package "a.b" too.
    const int length = prefix.size() + 64 + 5;
    int err = 0;
    for (const QByteArray& name : partial.entries(&err)) {
        if (name.size() != length || !name.startsWith(prefix) || !name.endsWith(".part") || name == keepName
            || partial.kindOf(name) == DirHandle::Kind::Folder)
            continue;
        const int removed = partial.removeFile(name);
        if (removed != 0 && removed != ENOENT)
            qCDebug(lcRepository) << "cannot remove the old partial download" << (partialRoot() + '/' + QFile::decodeName(name));
    }
}

void PackageStore::removeInstalledPartial(const QString& package) const
{
    QString version, sha256;
    DirHandle partial;
    if (readRecord(package, &version, &sha256) && sha256.size() == 64 && openOwn("partial", &partial).ok())
        (void)partial.removeFile(nameOf(QFileInfo(partialPath(package, sha256)).fileName()));
}

QStringList PackageStore::packagesWithPartials() const
{
    QStringList out;
    for (const QString& name : packagesIn("partial", QStringLiteral(".part"))) {
        const QString package = packageOfPartial(name + QStringLiteral(".part"));
        if (!package.isEmpty() && !out.contains(package))
            out.append(package);
    }
    return out;
}

bool PackageStore::removeStaging(const QString& package) const
{
    DirHandle staging;
    if (!openOwn("staging", &staging).ok())
        return false;
    return !staging.isOpen() || removeFoldersOf(staging, package);
}

QStringList PackageStore::packagesIn(const char* folder, const QString& suffix) const
{
    QStringList out;
    DirHandle dir;
    if (!openOwn(folder, &dir).ok())
        return out;
    int err = 0;
    for (const QByteArray& entry : dir.entries(&err)) {
        const QString name = QFile::decodeName(entry);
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
    for (const QString& package : packagesIn("manifests", QStringLiteral(".json"))) {
        FileManifest m;
        if (!isInstalled(package) || !readManifest(package, &m).ok())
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

QStringList PackageStore::packagesInStaging() const { return packagesIn("staging", QString()); }

QStringList PackageStore::packagesInTrash() const { return packagesIn("trash", QString()); }

QStringList PackageStore::packagesWithPendingRecords() const { return packagesIn("records", kPendingSuffix); }

QStringList PackageStore::packagesWithUnfinishedRemovals() const { return packagesIn("records", kRemovingSuffix); }

bool PackageStore::emptyTrash(const QString& package) const
{
    DirHandle trash;
    if (!openOwn("trash", &trash).ok())
        return false;
    return !trash.isOpen() || removeFoldersOf(trash, package);
}

RepositoryResult PackageStore::makeStaging(const QString& package, QString* dir) const
{
    const RepositoryResult own = checkOwnFolders();
    if (!own.ok())
        return own;
    DirHandle staging;
    const RepositoryResult opened = openOwn("staging", &staging, true);
    if (!opened.ok())
        return opened;
    QByteArray name;
    const int err = staging.makeUniqueFolder(nameOf(package) + '.', 0700, &name);
    if (err != 0)
        return RepositoryResult::failure(RepositoryError::WriteFailed,
                                         QStringLiteral("Cannot create a staging folder in %1: %2.").arg(stagingRoot(), errnoText(err)));
    // Installed packages are read by the whole user session, as if unpacked
    // there directly.
    (void)staging.setMode(name, 0755);
    *dir = stagingRoot() + '/' + QFile::decodeName(name);
    return RepositoryResult::success();
}

RepositoryResult PackageStore::checkStaging(const QString& dir, const DirHandle& folder) const
{
    DirHandle staging;
    QByteArray name;
    RepositoryResult opened = openParentOf(dir, &staging, &name);
    if (opened.ok() && (QFileInfo(dir).path() != stagingRoot() || !staging.isOpen()))
        opened = fsError(QStringLiteral("%1 is not a staging folder of %2.").arg(dir, root_));
    if (!opened.ok())
        return opened;
    struct stat made {}, given {};
    if (staging.kindOf(name, &made) == DirHandle::Kind::Folder && folder.isOpen() && folder.status(&given) == 0
        && made.st_dev == given.st_dev && made.st_ino == given.st_ino)
        return RepositoryResult::success();
    return fsError(QStringLiteral("The folder to unpack into is no longer the staging folder %1 (a link or another folder "
                                  "was put in its way): nothing was unpacked.").arg(dir));
}

QString PackageStore::moveToTrashFrom(const QString& package, const DirHandle& from, const QByteArray& name, int* err) const
{
    DirHandle trash;
    if (!openOwn("trash", &trash, true).ok()) {
        *err = ELOOP;
        return QString();
    }
    // Moving a folder to another parent rewrites its ".." entry, which needs
    // write permission on the folder itself: a package may come read-only.
    from.makeWritable(name);
    for (int attempt = 0; attempt < 10; ++attempt) {
        const QByteArray trashed = trash.freeName(nameOf(package) + '.');
        *err = from.rename(name, trash, trashed, true);
        if (*err == 0)
            return trashRoot() + '/' + QFile::decodeName(trashed);
        if (*err != EEXIST)
            break;
    }
    return QString();
}

QString PackageStore::moveToTrash(const QString& package, const QString& path) const
{
    DirHandle from;
    QByteArray name;
    if (!checkOwnFolders().ok() || !openParentOf(path, &from, &name).ok())
        return QString();
    int err = 0;
    return moveToTrashFrom(package, from, name, &err);
}

bool PackageStore::removeOwnPath(const QString& path) const
{
    DirHandle from;
    QByteArray name;
    if (!openParentOf(path, &from, &name).ok())
        return false;
    return !from.isOpen() || TreeRemoval::removeAt(from, name);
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
RepositoryResult PackageStore::install(const QString& package, const QString& stagingDir, const IndexEntry& entry,
                                       QString* trashed) const
{
    if (trashed != nullptr)
        trashed->clear();
    const RepositoryResult own = checkOwnFolders();
    if (!own.ok())
        return own;
    // Every folder this install changes is held from here to its end: a
    // swap for a link meanwhile moves nothing there.
    DirHandle root, staging, records, manifests;
    QByteArray staged;
    RepositoryResult opened = openRoot(&root);
    if (opened.ok())
        opened = openParentOf(stagingDir, &staging, &staged);
    if (opened.ok() && (QFileInfo(stagingDir).path() != stagingRoot() || !staging.isOpen()))
        opened = fsError(QStringLiteral("%1 is not a staging folder of %2.").arg(stagingDir, root_));
    if (opened.ok())
        opened = openOwn("records", &records, true);
    if (opened.ok())
        opened = openOwn("manifests", &manifests, true);
    if (!opened.ok())
        return opened;
    const QByteArray target = nameOf(package);
    const DirHandle::Kind existing = root.kindOf(target);
    if (existing == DirHandle::Kind::Symlink)
        return symlinkedPackage(package);
    const QString identity = folderIdentity(staging, staged);
    const bool replacing = existing != DirHandle::Kind::Absent;
    // Chosen before the journal is written, so that it can name it.
    const QByteArray asideName = replacing ? staging.freeName(nameOf(package) + '.') : QByteArray();
    const QString aside = replacing ? stagingRoot() + '/' + QFile::decodeName(asideName) : QString();
    if (replacing)
        root.makeWritable(target);
    const Durability durability = this->durability();
    int err = 0;
    const DirHandle stagedDir = staging.folder(staged, DirHandle::Access::Read, &err);
    RepositoryResult durable = InstallSync::syncTree(stagedDir, stagingDir, root_, durability);
    if (durable.ok())
        durable = syncFolder(manifests, root_ + kMeta + "/manifests");
    if (!durable.ok())
        return RepositoryResult::failure(durable.error, QStringLiteral("Cannot install %1: %2").arg(package, durable.message));
    const RepositoryResult journaled = writePending(records, package, entry, identity, aside);
    if (!journaled.ok())
        return journaled;
    installStep("journaled");

    enum class Moved { Renamed, Swapped, TwoRenames } moved = Moved::Renamed;
    QByteArray oldCopy; // in staging: the old version once the new one is in place
    const auto unjournal = [&] { (void)records.removeFile(pendingName(package)); };
    if (!replacing) {
        // Never over something that appeared meanwhile.
        err = staging.rename(staged, root, target, true);
        if (err != 0) {
            unjournal();
            return fsError(QStringLiteral("Cannot move the package into %1: %2.").arg(packageDir(package), errnoText(err)));
        }
    } else {
        err = staging.exchange(staged, root, target);
        if (err == 0) {
            moved = Moved::Swapped;
            oldCopy = staged;
        } else if (err != EINVAL && err != ENOSYS) {
            unjournal();
            return fsError(QStringLiteral("Cannot swap the new version of %1 into place: %2.").arg(package, errnoText(err)));
        } else {
            // Two renames: the package is missing for the moment between
            // them; the pending record names where it is meanwhile.
            err = root.rename(target, staging, asideName, true);
            if (err != 0) {
                unjournal();
                return fsError(QStringLiteral("Cannot move the old version of %1 aside: %2.").arg(package, errnoText(err)));
            }
            err = staging.rename(staged, root, target, true);
            if (err != 0) {
                const int back = staging.rename(asideName, root, target, true);
                if (back != 0)
                    return fsError(QStringLiteral("Cannot put %1 back after a failed replacement: %2.").arg(package, errnoText(back)));
                unjournal();
                return fsError(QStringLiteral("Cannot move the package into %1: %2.").arg(packageDir(package), errnoText(err)));
            }
            moved = Moved::TwoRenames;
            oldCopy = asideName;
        }
    }
    installStep("exchanged");

    // The move reaches the disk before the record that names its result.
    const RepositoryResult moveSynced = syncFolder(root, root_);
    const int committed = moveSynced.ok() ? records.rename(pendingName(package), records, recordName(package)) : 0;
    if (!moveSynced.ok() || committed != 0) {
        const QString why = moveSynced.ok() ? errnoText(committed) : moveSynced.message;
        // Undo the move, so that the record, which still names the old
        // state, stays true.
        int undone = 0;
        switch (moved) {
        case Moved::Renamed:
            undone = root.rename(target, staging, staged, true);
            break;
        case Moved::Swapped:
            undone = staging.exchange(staged, root, target);
            break;
        case Moved::TwoRenames:
            undone = root.rename(target, staging, staged, true);
            if (undone == 0)
                undone = staging.rename(asideName, root, target, true);
            break;
        }
        // When this fails too, the pending record no longer matches the
        // folder in place and the next run discards it.
        unjournal();
        if (undone != 0)
            return fsError(QStringLiteral("Cannot record %1 (%2), nor put the previous state back: %3.")
                               .arg(package, why, errnoText(undone)));
        return RepositoryResult::failure(RepositoryError::WriteFailed,
                                         QStringLiteral("Cannot write the record of %1 (%2): %3; the previous state was kept.")
                                             .arg(package, recordPath(package), why));
    }
    // Committed: the old record is gone, so a failure here cannot put it
    // back; it is told, and the next run finds the new version recorded or,
    // when the disk lost the rename, the pending record to commit again.
    const RepositoryResult recordSynced = syncFolder(records, root_ + kMeta + "/records");
    if (!recordSynced.ok())
        return RepositoryResult::failure(recordSynced.error,
                                         QStringLiteral("%1 is in place, but its record may not have reached the disk: %2")
                                             .arg(package, recordSynced.message));
    installStep("recorded");
    if (!oldCopy.isEmpty() && trashed != nullptr) {
        *trashed = moveToTrashFrom(package, staging, oldCopy, &err);
        if (!trashed->isEmpty())
            return RepositoryResult::success();
    }
    if (!oldCopy.isEmpty() && !TreeRemoval::removeAt(staging, oldCopy))
        qCWarning(lcRepository, "The replaced version of %s stays in %s until the next run: it cannot be deleted.",
                  qPrintable(package), qPrintable(stagingRoot() + '/' + QFile::decodeName(oldCopy)));
    return RepositoryResult::success();
}

RepositoryResult PackageStore::finishInterruptedInstall(const QString& package) const
{
    DirHandle records;
    if (openOwn("records", &records).ok() && records.isOpen() && records.kindOf(removingName(package)) != DirHandle::Kind::Absent) {
        if (isSymlinked(package))
            return symlinkedPackage(package);
        return completeRemoval(package);
    }
    return settlePendingInstall(package);
}

RepositoryResult PackageStore::settlePendingInstall(const QString& package) const
{
    DirHandle records;
    const RepositoryResult held = openOwn("records", &records);
    if (!held.ok())
        return held;
    if (!records.isOpen() || records.kindOf(pendingName(package)) == DirHandle::Kind::Absent)
        return RepositoryResult::success();
    DirHandle root;
    const RepositoryResult opened = openRoot(&root);
    if (!opened.ok())
        return opened;
    const QString pendingPath = pendingRecordPath(package);
    const QByteArray target = nameOf(package);
    Pending pending;
    const bool readable = readPending(records, package, &pending);
    if (readable && isFolder(pending.folder, root, target)) {
        // The swap happened: the new version is whole in place (its files
        // were durable before the pending record was written), the swap
        // reaches the disk before the commit does.
        const RepositoryResult moveSynced = syncFolder(root, root_);
        if (!moveSynced.ok())
            return moveSynced;
        const int err = records.rename(pendingName(package), records, recordName(package));
        if (err != 0)
            return fsError(QStringLiteral("Cannot complete the record of %1: %2.").arg(package, errnoText(err)));
        return syncFolder(records, root_ + kMeta + "/records");
    }
    // It had not: the old version is in place, or moved aside for the moment
    // between two renames. The new one in staging goes with staging.
    const QString stagingPrefix = stagingRoot() + '/' + package + '.';
    if (readable && root.kindOf(target) == DirHandle::Kind::Absent && pending.aside.startsWith(stagingPrefix)) {
        DirHandle staging;
        QByteArray asideName;
        if (openParentOf(pending.aside, &staging, &asideName).ok() && staging.isOpen()
            && staging.kindOf(asideName) == DirHandle::Kind::Folder) {
            const int err = staging.rename(asideName, root, target, true);
            if (err != 0)
                return fsError(QStringLiteral("Cannot put the previous version of %1 back: %2.").arg(package, errnoText(err)));
        }
    }
    const int err = records.removeFile(pendingName(package));
    if (err != 0 && err != ENOENT)
        return fsError(QStringLiteral("Cannot remove %1.").arg(pendingPath));
    return syncFolder(records, root_ + kMeta + "/records");
}

RepositoryResult PackageStore::remove(const QString& package) const
{
    const RepositoryResult own = checkOwnFolders();
    if (!own.ok())
        return own;
    if (isSymlinked(package))
        return symlinkedPackage(package);
    // The journal before anything goes: from here on the removal is one that
    // a later run completes, whenever this process dies. A package installed
    // by other means may have no records folder yet.
    DirHandle records;
    const RepositoryResult opened = openOwn("records", &records, true);
    if (!opened.ok())
        return opened;
    if (records.kindOf(removingName(package)) == DirHandle::Kind::Absent) {
        const int err = records.writeFileAtomically(removingName(package), QByteArray(), 0666, durability() != Durability::Off);
        if (err != 0) {
            (void)records.removeFile(removingName(package));
            return RepositoryResult::failure(RepositoryError::WriteFailed,
                                             QStringLiteral("Cannot start the removal of %1 (%2): %3.")
                                                 .arg(package, removalJournalPath(package), errnoText(err)));
        }
    }
    installStep("journaled-removal");
    return completeRemoval(package);
}

RepositoryResult PackageStore::completeRemoval(const QString& package) const
{
    // Every folder the removal changes, held from here on; one met as a link
    // stops it before anything goes.
    DirHandle root, records, manifests, trash;
    RepositoryResult opened = openRoot(&root);
    if (opened.ok())
        opened = openOwn("records", &records, true);
    if (opened.ok())
        opened = openOwn("manifests", &manifests, true);
    if (opened.ok())
        opened = openOwn("trash", &trash, true);
    if (!opened.ok())
        return opened;
    // An install that died half-way is settled first, so that what is
    // removed below is one version; the pending record goes anyway.
    (void)settlePendingInstall(package);
    // The record first: a folder without a record is fetched again, a record
    // without its folder means nothing.
    bool hadRecord = false;
    for (const QByteArray& record : {recordName(package), pendingName(package)}) {
        const int err = records.removeFile(record);
        if (err != 0 && err != ENOENT)
            return fsError(QStringLiteral("Cannot remove %1.").arg(root_ + kMeta + "/records/" + QFile::decodeName(record)));
        hadRecord = hadRecord || err == 0;
    }
    (void)manifests.removeFile(recordName(package));
    // Gone from the disk before any file is: a record never outlives its files.
    if (hadRecord) {
        const RepositoryResult unrecorded = syncFolder(records, root_ + kMeta + "/records");
        if (!unrecorded.ok())
            return unrecorded;
    }
    installStep("unrecorded");
    const QByteArray target = nameOf(package);
    switch (root.kindOf(target)) {
    case DirHandle::Kind::Symlink:
        // Put there since the removal began: not ours to move.
        return symlinkedPackage(package);
    case DirHandle::Kind::Folder: {
        // Out of the way in one rename: the package is whole or absent,
        // whenever this process dies.
        int err = 0;
        if (moveToTrashFrom(package, root, target, &err).isEmpty())
            return fsError(QStringLiteral("Cannot move %1 into %2: %3.").arg(packageDir(package), trashRoot(), errnoText(err)));
        installStep("trashed");
        break;
    }
    default:
        break;
    }
    // Without record and folder, what is left (trash, staging, partial
    // downloads) is every run's to delete: the journal has served.
    const int unjournaled = records.removeFile(removingName(package));
    if (unjournaled != 0 && unjournaled != ENOENT)
        return fsError(QStringLiteral("Cannot remove %1.").arg(removalJournalPath(package)));
    const bool emptied = removeFoldersOf(trash, package);
    removeOtherPartials(package, QString());
    const bool unstaged = removeStaging(package);
    QStringList remains;
    if (root.kindOf(target) == DirHandle::Kind::Folder)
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
