/*
 * Keeps packages as plain folders below one root, with records, partial downloads, staging and
 * locks in a hidden folder beside them. An install runs in order: prepare() makes the bookkeeping
 * folders, makeStaging() gives a folder to unpack into, and install() moves it into place and then
 * writes the record that isCurrent() later compares with an index entry. The clean-up methods
 * recognise leftovers of interrupted work by their file names. The object holds only the root
 * path; the state itself is on disk, where the package lock held by callers keeps changes apart.
 */
#include "PackageStore.h"

#include "FolderExchange.h"
#include "InstallStepHook.h"
#include "RepositoryLog.h"
#include "TreeRemoval.h"

#include <QDir>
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

// The leading slash lets this be appended straight to root_. The leading dot keeps the folder
// apart from packages, because RepositoryIndex::isValidPackage() refuses names that begin with
// one.
const QString kMeta = QStringLiteral("/.ovra");

RepositoryResult fsError(const QString& why) { return RepositoryResult::failure(RepositoryError::FileSystem, why); }

// Call this directly after the failed call, before anything else can change errno.
QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

bool removePath(const QString& path) { return TreeRemoval::remove(path); }

} // namespace

// Cleaning drops a trailing slash, so the path methods can add their own separator.
PackageStore::PackageStore(const QString& root) : root_(QDir::cleanPath(root)) {}

QString PackageStore::packageDir(const QString& package) const { return root_ + '/' + package; }
QString PackageStore::lockPath(const QString& package) const { return root_ + kMeta + "/locks/" + package + ".lock"; }
QString PackageStore::recordPath(const QString& package) const { return root_ + kMeta + "/records/" + package + ".json"; }
QString PackageStore::stagingRoot() const { return root_ + kMeta + "/staging"; }

// The hash is part of the name, so a download of different archive contents gets its own file
// instead of continuing this one.
QString PackageStore::partialPath(const QString& package, const QString& sha256) const
{
    return root_ + kMeta + "/partial/" + package + '.' + sha256 + ".part";
}

// mkpath() also succeeds for a folder that is already there, so this can be repeated. The first
// failure ends the loop, and folders made before it stay.
RepositoryResult PackageStore::prepare() const
{
    for (const char* sub : {"records", "partial", "staging", "locks"}) {
        const QString dir = root_ + kMeta + '/' + QLatin1String(sub);
        if (!QDir().mkpath(dir))
            return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Cannot create %1.").arg(dir));
    }
    return RepositoryResult::success();
}

bool PackageStore::isInstalled(const QString& package) const
{
    const QFileInfo fi(packageDir(package));
    // isDir() follows symbolic links, so a link to a folder has to be excluded separately.
    return fi.isDir() && !fi.isSymLink();
}

bool PackageStore::isCurrent(const QString& package, const IndexEntry& entry) const
{
    QString version, sha256;
    // Both must match: an archive published again under the same version has another hash and is
    // not current.
    return readRecord(package, &version, &sha256) && version == entry.version && sha256 == entry.sha256;
}

/* .ovra/records/<package>.json: {"version": "...", "sha256": "<hex>", "file": "..."}
 * written after the package folder is in place; a missing or unreadable
 * record only makes the next fetch install the package again. */
bool PackageStore::readRecord(const QString& package, QString* version, QString* sha256) const
{
    // A record can outlast its package folder, and without the folder it must not count.
    if (!isInstalled(package))
        return false;
    QFile f(recordPath(package));
    // Files over 65536 bytes are refused before they are read into memory.
    if (!f.open(QIODevice::ReadOnly) || f.size() > (1 << 16))
        return false;
    const QByteArray bytes = f.readAll();
    try {
        Json::Value v;
        Json::Reader reader(Json::Features::strictMode());
        if (!reader.parse(bytes.constData(), bytes.constData() + bytes.size(), v, false) || !v.isObject())
            return false;
        // A missing member reads as null and fails isString(), as does a number such as 2. The
        // outputs are set only after both members pass.
        const Json::Value& ver = v["version"];
        const Json::Value& sha = v["sha256"];
        if (!ver.isString() || !sha.isString())
            return false;
        *version = QString::fromStdString(ver.asString());
        *sha256 = QString::fromStdString(sha.asString());
        return true;
    } catch (...) {
        // jsoncpp throws on some input, such as very deep nesting; that counts as an unreadable
        // record too.
        return false;
    }
}

RepositoryResult PackageStore::writeRecord(const QString& package, const IndexEntry& entry) const
{
    Json::Value v(Json::objectValue);
    v["version"] = entry.version.toStdString();
    v["sha256"] = entry.sha256.toStdString();
    v["file"] = entry.file.toStdString();
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const QByteArray bytes = QByteArray::fromStdString(Json::writeString(builder, v) + '\n');
    // QSaveFile writes to a temporary file and renames it in commit(), so a failure before that
    // leaves the earlier record whole.
    QSaveFile f(recordPath(package));
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        return RepositoryResult::failure(RepositoryError::WriteFailed,
                                         QStringLiteral("Cannot write %1: %2.").arg(recordPath(package), f.errorString()));
    return RepositoryResult::success();
}

void PackageStore::removeOtherPartials(const QString& package, const QString& keep) const
{
    QDir dir(root_ + kMeta + "/partial");
    // Only the file name is compared, so `keep` may be a full path as partialPath() returns it.
    const QString keepName = QFileInfo(keep).fileName();
    // "<package>.<64 hex>.part" exactly: "a.*.part" would match package "a.b" too.
    const int length = package.size() + 1 + 64 + 5;
    // The pattern narrows the list and the length decides. For package "a" it is 1 + 1 + 64 + 5 =
    // 71, while a partial of "a.b" has 73 characters and is left alone. A failed removal is logged
    // and the loop goes on.
    for (const QString& name : dir.entryList({package + ".*.part"}, QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.size() == length && name != keepName && !dir.remove(name))
            qCDebug(lcRepository) << "cannot remove the old partial download" << dir.filePath(name);
    }
}

void PackageStore::removeInstalledPartial(const QString& package) const
{
    QString version, sha256;
    // Without a readable record there is no hash to build the name from, and nothing is removed.
    if (readRecord(package, &version, &sha256) && sha256.size() == 64)
        QFile::remove(partialPath(package, sha256));
}

QStringList PackageStore::packagesWithPartials() const
{
    QStringList out;
    for (const QString& name : QDir(root_ + kMeta + "/partial").entryList({"*.part"}, QDir::Files | QDir::Hidden | QDir::System)) {
        // Counted from the end, because package names may contain dots themselves: a name of 73
        // characters gives 3, so "a.b" is the package and index 3 must be the dot.
        const int length = name.size() - 1 - 64 - 5; // "<package>.<64 hex>.part"
        if (length > 0 && name.at(length) == '.' && !out.contains(name.left(length)))
            out.append(name.left(length));
    }
    return out;
}

void PackageStore::removeStaging(const QString& package) const
{
    QDir dir(stagingRoot());
    // The six wildcards match the six characters QTemporaryDir puts for XXXXXX. A folder of "a.b"
    // has at least eight characters after "a.", so cleaning "a" does not touch it.
    for (const QString& name : dir.entryList({package + ".??????"}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        removePath(dir.filePath(name));
}

QStringList PackageStore::packagesInStaging() const
{
    QStringList out;
    for (const QString& name : QDir(stagingRoot()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        // The random suffix has no dot, so the last one ends the package name: "a.b.QwErTy" gives
        // "a.b". Names without a dot give -1 and are skipped.
        const int dot = name.lastIndexOf('.');
        if (dot > 0 && !out.contains(name.left(dot)))
            out.append(name.left(dot));
    }
    return out;
}

RepositoryResult PackageStore::makeStaging(const QString& package, QString* dir) const
{
    QTemporaryDir tmp(stagingRoot() + '/' + package + ".XXXXXX");
    if (!tmp.isValid())
        return RepositoryResult::failure(RepositoryError::WriteFailed,
                                         QStringLiteral("Cannot create a staging folder in %1: %2.").arg(stagingRoot(), tmp.errorString()));
    // Otherwise the folder would be deleted when tmp goes out of scope, before the caller could
    // unpack into it.
    tmp.setAutoRemove(false);
    // Installed packages are read by the whole user session, as if unpacked
    // there directly (QTemporaryDir makes the folder private).
    QFile::setPermissions(tmp.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther);
    *dir = tmp.path();
    return RepositoryResult::success();
}

// A first install is a single rename; a replacement swaps the two folders, or uses two renames
// where swapping is unsupported. On either way the record is written only once the new folder is
// in place. The staging folder must be on the same file system as the target for rename() to work,
// which its place below the root normally gives.
RepositoryResult PackageStore::install(const QString& package, const QString& stagingDir, const IndexEntry& entry) const
{
    const QString target = packageDir(package);
    const QByteArray from = QFile::encodeName(stagingDir);
    const QByteArray to = QFile::encodeName(target);
    const QFileInfo existing(target);
    // exists() is false for a symbolic link whose target is gone, so the link itself is tested
    // too; such a path is occupied and takes the replacement way.
    if (!existing.exists() && !existing.isSymLink()) {
        // rename() of a folder never replaces an existing non-empty folder,
        // so this fails rather than clobbers when one appeared meanwhile.
        if (std::rename(from.constData(), to.constData()) != 0)
            return fsError(QStringLiteral("Cannot move the package into %1: %2.").arg(target, errnoText()));
        installStep("exchanged");
        const RepositoryResult recorded = writeRecord(package, entry);
        if (recorded.ok())
            installStep("recorded");
        // When only the record failed, the package stays in place and the error is returned.
        return recorded;
    }

    QString why;
    QString oldCopy = stagingDir; // where the old version is once the new one is in place
    switch (FolderExchange::exchange(stagingDir, target, &why)) {
    case FolderExchange::Result::Swapped:
        break; // the old version now sits in the staging folder
    case FolderExchange::Result::Failed:
        return fsError(QStringLiteral("Cannot swap the new version of %1 into place: %2.").arg(package, why));
    case FolderExchange::Result::Unsupported: {
        // Two renames: the package is missing for the moment between them.
        QTemporaryDir aside(stagingRoot() + '/' + package + ".XXXXXX");
        // QTemporaryDir serves here to find an unused name. The empty folder is removed again so
        // that the old version can be renamed to that path.
        if (!aside.isValid() || !QDir().rmdir(aside.path()))
            return fsError(QStringLiteral("Cannot make room to replace %1.").arg(package));
        // From here on the path is to hold the old version, which may have to be moved back, so
        // the destructor must not delete it.
        aside.setAutoRemove(false);
        const QByteArray old = QFile::encodeName(aside.path());
        if (std::rename(to.constData(), old.constData()) != 0)
            return fsError(QStringLiteral("Cannot move the old version of %1 aside: %2.").arg(package, errnoText()));
        if (std::rename(from.constData(), to.constData()) != 0) {
            // The reason is saved first, because the rename that puts the old version back can
            // overwrite errno.
            const QString err = errnoText();
            if (std::rename(old.constData(), to.constData()) != 0)
                return fsError(QStringLiteral("Cannot put %1 back after a failed replacement: %2.").arg(package, errnoText()));
            return fsError(QStringLiteral("Cannot move the package into %1: %2.").arg(target, err));
        }
        // In this case the staging folder itself has moved to the target, and the old version is
        // in the folder set aside.
        oldCopy = aside.path();
        break;
    }
    }
    installStep("exchanged");
    // If the process dies before this, the record still names the replaced version, so isCurrent()
    // is false for a new entry that differs in version or hash.
    const RepositoryResult recorded = writeRecord(package, entry);
    if (recorded.ok())
        installStep("recorded");
    // Left in staging when this fails or the process dies: removed with staging.
    removePath(oldCopy);
    return recorded;
}

} // namespace ovrarepo
