/*
 * Lists, removes and verifies the packages below a plug-in root, working from the store's folders
 * and records. Names are checked before the store is asked to act on them. remove() and verify()
 * take the package's lock first, so that they do not meet an install halfway. Verification picks
 * the strongest evidence there is: the file manifest if it belongs to the record, else packing the
 * folder again and comparing the digest, else the content version.
 */
#include "InstalledPackages.h"

#include "FileManifest.h"
#include "PackageLock.h"
#include "Sha256.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QVector>

namespace ovrarepo {

namespace {

// A content version is a "c" and 16 lower-case hex digits: c0123456789abcdef is one, 1.2.0 is not.
bool isContentVersion(const QString& version)
{
    static const QRegularExpression pattern(QStringLiteral("^c[0-9a-f]{16}$"));
    return pattern.match(version).hasMatch();
}

// The archive kinds the publisher writes.
constexpr char kTarGz[] = ".tar.gz";
constexpr char kTarZst[] = ".tar.zst";
constexpr char kZip[] = ".zip";

} // namespace

// Reduces a file name to one of the three formats that packFolder() is asked for: a name ending in
// .tgz gives .tar.gz. The match is case-sensitive. An empty result means that the name tells no
// format, and verifyUnlocked() then tries all three.
QString InstalledPackages::archiveExtensionOf(const QString& file)
{
    if (file.endsWith(QLatin1String(kTarGz)) || file.endsWith(QLatin1String(".tgz")))
        return QLatin1String(kTarGz);
    if (file.endsWith(QLatin1String(kTarZst)))
        return QLatin1String(kTarZst);
    if (file.endsWith(QLatin1String(kZip)))
        return QLatin1String(kZip);
    return QString();
}

// `root_` has to stay declared before `store_`, which is built from it. `support` is kept by
// reference and must outlive this object.
InstalledPackages::InstalledPackages(const QString& pluginRoot, const MaintenanceSupport& support)
    : root_(QDir::cleanPath(pluginRoot)), store_(root_), support_(support)
{
}

QString InstalledPackages::checkName(Check check)
{
    switch (check) {
    case Check::Intact:
        return QStringLiteral("intact");
    case Check::Modified:
        return QStringLiteral("modified");
    case Check::Unrecorded:
        return QStringLiteral("unrecorded");
    case Check::Missing:
        return QStringLiteral("missing");
    case Check::Failed:
        return QStringLiteral("failed");
    }
    // A value the switch does not name gives an empty string.
    return QString();
}

InstalledPackages::Record InstalledPackages::record(const QString& package) const
{
    Record r;
    // An invalid name returns before the store builds a path from it. In both cases `present` is
    // not set, which is what callers go by.
    if (!isValidName(package) || !store_.readRecord(package, &r.version, &r.sha256))
        return r;
    r.present = true;
    // verifyUnlocked() compares this digest as a plain string, so its case is made uniform here.
    r.sha256 = r.sha256.toLower();
    r.file = archiveFile(package);
    return r;
}

/* The record also names the archive the package came from:
 *   {"version": "...", "sha256": "...", "file": "<archive file>"}
 * Only that member is read here; the store reads the rest. */
QString InstalledPackages::archiveFile(const QString& package) const
{
    QFile f(store_.recordPath(package));
    // A record above 64 KiB is not read. Broken JSON or a missing member also ends in an empty
    // string, as Qt then gives an empty object and an undefined value; the caller treats that as
    // an unknown format.
    if (!f.open(QIODevice::ReadOnly) || f.size() > (1 << 16))
        return QString();
    return QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("file")).toString();
}

QStringList InstalledPackages::recorded() const
{
    QStringList out;
    // The store lists what it finds recorded; names that fail the package name check are dropped
    // here.
    for (const QString& package : store_.recordedPackages()) {
        if (isValidName(package))
            out.append(package);
    }
    return out;
}

QStringList InstalledPackages::symlinkedRecorded() const
{
    QStringList out;
    for (const QString& package : recorded()) {
        if (store_.isSymlinked(package))
            out.append(package);
    }
    return out;
}

QVector<InstalledPackages::Package> InstalledPackages::list() const
{
    QVector<Package> out;
    // Names starting with '.' are the client's own (.ovra), never packages.
    const QStringList names = QDir(root_).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        if (!store_.isInstalled(name) || !isValidName(name))
            continue;
        Package p;
        p.name = name;
        // A folder without a record is listed as well, with `present` unset in its record.
        p.record = record(name);
        QDirIterator it(store_.packageDir(name), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo fi = it.fileInfo();
            // Symlinks count neither as files nor towards the bytes.
            if (fi.isSymLink())
                continue;
            p.bytes += fi.size();
            ++p.files;
        }
        out.append(p);
    }
    return out;
}

// Goes from the cheap checks to the costly ones: name, symlink, presence, lock, removal. `error`
// must point to a string, as it is written without a test for null.
InstalledPackages::Removal InstalledPackages::remove(const QString& package, int lockTimeoutMs, QString* error) const
{
    if (!isValidName(package)) {
        *error = QStringLiteral("\"%1\" is not a valid package name").arg(package);
        return Removal::InvalidName;
    }
    if (store_.isSymlinked(package)) {
        *error = store_.symlinkedPackage(package).message;
        return Removal::Failed;
    }
    // An install or removal that was interrupted can leave a record, a trash or staging folder or
    // a partial download without a package folder. Each of these is reason enough to go on, so
    // that store_.remove() gets to deal with them.
    const bool leftBehind = QFileInfo::exists(store_.recordPath(package)) || QFileInfo::exists(store_.pendingRecordPath(package))
        || store_.packagesInTrash().contains(package) || store_.packagesInStaging().contains(package)
        || store_.packagesWithPartials().contains(package);
    if (!store_.isInstalled(package) && !leftBehind) {
        *error = QStringLiteral("%1 is not installed in %2").arg(package, root_);
        return Removal::NotInstalled;
    }
    // The folder has to exist before the lock file can be created in it.
    if (!support_.makePath(QFileInfo(store_.lockPath(package)).absolutePath(), error))
        return Removal::Failed;
    // The client's own lock: no fetch installs the package meanwhile.
    const std::unique_ptr<QLockFile> lock = PackageLock::lockFile(store_.lockPath(package));
    // LockFailedError means that someone else holds the lock, so trying again may help; other
    // errors, such as a missing permission, get a message with the path instead.
    if (!PackageLock::lockWithin(*lock, store_.lockPath(package), lockTimeoutMs)) {
        *error = lock->error() == QLockFile::LockFailedError
                     ? QStringLiteral("another process holds the lock of %1 (it is being installed); try again later").arg(package)
                     : QStringLiteral("cannot take the lock %1").arg(store_.lockPath(package));
        return Removal::Locked;
    }
    // The lock is held until `lock` goes out of scope, so it covers the whole removal on each way
    // out.
    const RepositoryResult removed = store_.remove(package);
    if (!removed.ok()) {
        *error = removed.message;
        return Removal::Failed;
    }
    return Removal::Removed;
}

// Takes the lock where it can and leaves the checking to verifyUnlocked(). Unlike remove(), it
// does not create a missing lock folder, so a check adds no folder to the root.
InstalledPackages::Verdict InstalledPackages::verify(const QString& package, int lockTimeoutMs) const
{
    Verdict v;
    v.package = package;
    if (!isValidName(package)) {
        v.check = Check::Failed;
        v.message = QStringLiteral("\"%1\" is not a valid package name").arg(package);
        return v;
    }
    // An install or removal by another process changes the record, the
    // manifest and the folder one after the other: read between two of its
    // steps they disagree, and a sound package looks modified.
    const QString lockPath = store_.lockPath(package);
    const std::unique_ptr<QLockFile> lock = PackageLock::lockFile(lockPath);
    // Without a lock folder the && stops here and the package is checked without a lock.
    if (QFileInfo(QFileInfo(lockPath).absolutePath()).isDir()
        && !PackageLock::lockWithin(*lock, lockPath, lockTimeoutMs)) {
        // A root this user may only read is checked as it is: no lock can be
        // taken there, by anyone who could not write it either.
        if (lock->error() == QLockFile::LockFailedError) {
            v.check = Check::Failed;
            v.message = QStringLiteral("another process holds the lock of %1 (it is being changed); try again later")
                            .arg(package);
            return v;
        }
    }
    // `lock` lives until this return has its value, so a lock that was taken covers the whole
    // check.
    return verifyUnlocked(package);
}

// Expects its caller to have dealt with the lock. The ways to a verdict go in order, and the first
// that proves the files intact ends the search; Modified is left when none did.
InstalledPackages::Verdict InstalledPackages::verifyUnlocked(const QString& package) const
{
    Verdict v;
    v.package = package;
    if (!store_.isInstalled(package)) {
        // The verdict is Missing in both cases; the message tells a lost folder from a package
        // that was never recorded.
        v.check = Check::Missing;
        v.message = QFileInfo::exists(store_.recordPath(package)) ? QStringLiteral("recorded, but its folder is missing")
                                                                  : QStringLiteral("not installed");
        return v;
    }
    const Record r = record(package);
    if (!r.present) {
        v.check = Check::Unrecorded;
        v.message = QStringLiteral("installed without a record (not by the repository client): nothing to check against");
        return v;
    }
    FileManifest manifest;
    // A manifest counts only if it names the recorded version and archive. One that belongs to
    // another install is passed over, and the slower comparison below runs instead.
    if (FileManifest::read(store_.manifestPath(package), &manifest).ok() && manifest.version == r.version
        && manifest.archiveSha256 == r.sha256)
        return verifyFiles(package, r, manifest);
    // Installed without a manifest: the archive's format from its name; every
    // format when the name tells none.
    QStringList formats;
    const QString named = archiveExtensionOf(r.file);
    if (!named.isEmpty())
        formats = QStringList{named};
    else
        formats = QStringList{QLatin1String(kTarGz), QLatin1String(kTarZst), QLatin1String(kZip)};
    QString tempError;
    const std::unique_ptr<QTemporaryDir> made = support_.scratchFolder(QStringLiteral("ovramodel-verify"), &tempError);
    if (!made) {
        v.check = Check::Failed;
        v.message = tempError;
        return v;
    }
    const QTemporaryDir& scratch = *made;
    // This relies on packFolder() giving the same bytes for the same content: a repacked archive
    // with the recorded digest shows that the files are unchanged. A mismatch proves little while
    // the format is unknown, so the next one is tried.
    for (const QString& format : formats) {
        const QString archive = scratch.filePath(QStringLiteral("repacked") + format);
        const RepositoryResult written = support_.packFolder(store_.packageDir(package), archive, format);
        if (!written.ok()) {
            v.check = Check::Failed;
            v.message = QStringLiteral("cannot pack the folder again: %1").arg(written.message);
            return v;
        }
        if (Sha256::hexOfFile(archive) == r.sha256) {
            v.check = Check::Intact;
            v.message = QStringLiteral("version %1: files match the recorded archive %2").arg(r.version, r.file);
            return v;
        }
    }
    // The last way to Intact: such a version can be worked out again from the folder, even where
    // no repacked archive matches. Any other version, such as 1.2.0, says nothing about the files
    // and goes straight to Modified.
    if (isContentVersion(r.version) &&
        support_.contentVersion(store_.packageDir(package)) == r.version) {
        v.check = Check::Intact;
        v.message = QStringLiteral("version %1: files match their content version").arg(r.version);
        return v;
    }
    v.check = Check::Modified;
    v.message = QStringLiteral("version %1: files differ from the recorded archive %2 (changed, added or removed "
                               "since it was installed)")
                    .arg(r.version, r.file);
    return v;
}

// Compares the folder with the manifest file by file, which lets the verdict name the files that
// differ; the repacking way can only tell that something does.
InstalledPackages::Verdict InstalledPackages::verifyFiles(const QString& package, const Record& r,
                                                          const FileManifest& manifest) const
{
    Verdict v;
    v.package = package;
    QString why;
    const FileManifest::Differences d = manifest.compare(store_.packageDir(package), &why);
    // A text in `why` means that the comparison itself failed, so `d` must not be read as "no
    // differences".
    if (!why.isEmpty()) {
        v.check = Check::Failed;
        v.message = QStringLiteral("the check could not run: %1").arg(why);
        return v;
    }
    // Tells the caller that the three lists below were filled from a comparison by files.
    v.byFiles = true;
    v.changed = d.changed;
    v.missing = d.missing;
    v.added = d.added;
    if (d.isEmpty()) {
        v.check = Check::Intact;
        v.message = QStringLiteral("version %1: all %2 files as installed").arg(r.version).arg(manifest.items.size());
        return v;
    }
    v.check = Check::Modified;
    QStringList parts;
    // Adds a part only for a list that has names, so the message shows no empty headings.
    const auto say = [&parts](const char* what, const QStringList& names) {
        if (!names.isEmpty())
            parts.append(QStringLiteral("%1 %2").arg(QLatin1String(what), names.join(QStringLiteral(", "))));
    };
    say("changed:", d.changed);
    say("missing:", d.missing);
    say("added:", d.added);
    // With a.bin and b.bin changed and c.txt added, version 1.2 reads "version 1.2: changed:
    // a.bin, b.bin; added: c.txt".
    v.message = QStringLiteral("version %1: %2").arg(r.version, parts.join(QStringLiteral("; ")));
    return v;
}

} // namespace ovrarepo
