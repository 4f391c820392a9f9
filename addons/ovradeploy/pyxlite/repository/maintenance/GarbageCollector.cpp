/*
 * Finds what can go from a plug-in root and removes it, or only reports it in a dry run. collect()
 * first gathers items by package from the store's records, unfinished removals, partial downloads
 * and staging folders, and then goes through the packages one by one. Each package's lock is tried
 * once for its whole group of items, so removal happens under the lock, and a busy package is
 * reported as skipped instead of waited for.
 */
#include "GarbageCollector.h"

#include "PackageLock.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMap>

#include <memory>

namespace ovrarepo {

namespace {

// The bytes below `path` (symlinks counted as themselves, never followed).
qint64 bytesOf(const QString& path)
{
    const QFileInfo top(path);
    // A symlink adds 0 bytes, here and inside the tree; a plain file needs no walk.
    if (top.isSymLink() || top.isFile())
        return top.isSymLink() ? 0 : top.size();
    qint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isSymLink())
            total += it.fileInfo().size();
    }
    return total;
}

} // namespace

// `store_` is built from `root_`, so `root_` has to stay declared before it. `support` is kept by
// reference and must outlive this object.
GarbageCollector::GarbageCollector(const QString& pluginRoot, const MaintenanceSupport& support, qint64 graceSeconds)
    : root_(QDir::cleanPath(pluginRoot)), store_(root_), support_(support), graceSeconds_(graceSeconds)
{
}

QVector<GarbageCollector::Item> GarbageCollector::collect(const QStringList& named, bool dryRun) const
{
    // Everything to look at, by package, so that each package's lock is
    // taken once.
    const PackageNameCheck isValidPackageName = support_.packageNameCheck();
    const QString configuration = support_.configurationPackage();
    // The map sorts by name, so the result is ordered by package, and within one package by the
    // order of the searches below.
    QMap<QString, QVector<Item>> byPackage;
    const auto addPackage = [&](const QString& package) {
        Item item;
        item.kind = QStringLiteral("package");
        item.package = package;
        item.path = store_.packageDir(package);
        // A record or an unfinished removal may have no folder any more; it then counts 0 bytes.
        item.bytes = store_.isInstalled(package) ? bytesOf(item.path) : 0;
        byPackage[package].append(item);
    };
    for (const QString& package : store_.recordedPackages()) {
        if (isValidPackageName(package) && package != configuration && !named.contains(package))
            addPackage(package);
    }
    // A removal killed before its end: completed whatever is named, as it
    // was asked for.
    for (const QString& package : store_.packagesWithUnfinishedRemovals()) {
        // Only package items are in the map so far, so contains() prevents a second removal of the
        // same package.
        if (isValidPackageName(package) && !byPackage.contains(package))
            addPackage(package);
    }
    // With a grace of 3600 seconds at 12:00 UTC, something last changed at 10:59 is old enough; at
    // exactly 11:00 it stays.
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-graceSeconds_);
    const auto oldEnough = [&cutoff](const QFileInfo& fi) { return fi.lastModified().toUTC() < cutoff; };
    const QDir partial(store_.partialRoot());
    for (const QFileInfo& fi : partial.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        const QString package = PackageStore::packageOfPartial(fi.fileName());
        // A file whose name yields no valid package is left alone, as there is no package lock to
        // remove it under.
        if (package.isEmpty() || !isValidPackageName(package) || !oldEnough(fi))
            continue;
        byPackage[package].append({QStringLiteral("partial"), package, fi.filePath(), fi.size(), QString()});
    }
    const QDir staging(store_.stagingRoot());
    for (const QFileInfo& fi : staging.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString package = PackageStore::packageOfFolder(fi.fileName());
        if (package.isEmpty() || !isValidPackageName(package) || !oldEnough(fi))
            continue;
        byPackage[package].append({QStringLiteral("staging"), package, fi.filePath(), bytesOf(fi.filePath()), QString()});
    }

    QVector<Item> out;
    for (auto it = byPackage.begin(); it != byPackage.end(); ++it) {
        const QString& package = it.key();
        QVector<Item>& items = it.value();
        const QString lockPath = store_.lockPath(package);
        // The lock file can only be created in a folder that exists.
        QDir().mkpath(QFileInfo(lockPath).absolutePath());
        const std::unique_ptr<QLockFile> lock = PackageLock::lockFile(lockPath);
        // A dry run takes the lock too, so it reports busy packages just as a real run does.
        const bool locked = PackageLock::tryLockNow(*lock, lockPath);
        for (Item& item : items) {
            if (!locked) {
                item.skipped = QStringLiteral("another process holds the lock of %1").arg(package);
            } else if (!dryRun) {
                bool ok = true;
                if (item.kind == QLatin1String("package")) {
                    // As "remove" does it: record first, then the folder by
                    // way of the trash.
                    const RepositoryResult removed = store_.remove(package);
                    ok = removed.ok();
                } else {
                    ok = store_.removeOwnPath(item.path);
                }
                if (!ok)
                    item.skipped = QStringLiteral("cannot remove all of %1").arg(item.path);
            }
            // Each item is returned whatever became of it; a text in `skipped` tells which ones
            // stayed.
            out.append(item);
        }
        if (locked)
            lock->unlock();
    }
    return out;
}

} // namespace ovrarepo
