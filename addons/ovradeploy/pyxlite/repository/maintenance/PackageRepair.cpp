#include "PackageRepair.h"

#include "IndexQuery.h"
#include "InstalledPackages.h"

#include "PackageLock.h"
#include "PackageStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>

namespace ovrarepo {

namespace {

constexpr int kLockTimeoutMs = 10000;

} // namespace

PackageRepair::PackageRepair(const QString& pluginRoot, const MaintenanceSupport& support, IndexQuery& query)
    : root_(QDir::cleanPath(pluginRoot)), support_(support), query_(query)
{
}

bool PackageRepair::seedPartial(const QString& package, const QString& archiveFile, qint64 size, const QString& sha256) const
{
    const PackageStore store(root_);
    const QString format = InstalledPackages::archiveExtensionOf(archiveFile);
    if (!store.isInstalled(package) || format.isEmpty() || !store.prepare().ok())
        return false;
    // On the plug-in root's file system, so that it moves into place.
    QTemporaryDir work(store.workFolderTemplate(QStringLiteral("repair")));
    if (!work.isValid())
        return false;
    const QString packed = work.filePath(QStringLiteral("packed"));
    if (!support_.packFolder(store.packageDir(package), packed, format).ok())
        return false;
    // What lies past the archive's size could never be a chunk of it.
    if (QFileInfo(packed).size() > size && !QFile::resize(packed, size))
        return false;
    const QString partial = store.partialPath(package, sha256);
    const std::unique_ptr<QLockFile> lock = PackageLock::lockFile(store.lockPath(package));
    if (!PackageLock::lockWithin(*lock, store.lockPath(package), kLockTimeoutMs))
        return false;
    // A download of that version under way (or interrupted) holds
    // repository bytes already: it is kept.
    const bool seeded = !QFileInfo::exists(partial) && QFile::rename(packed, partial);
    lock->unlock();
    return seeded;
}

PackageRepair::Outcome PackageRepair::repair(const QString& package)
{
    Outcome out;
    IndexQuery::IndexPtr index;
    const RepositoryResult got = query_.index(&index);
    if (!got.ok()) {
        out.error = QStringLiteral("no usable index: %1").arg(got.message);
        return out;
    }
    // The version a fetch on this machine installs (a staged release it takes).
    const IndexEntry* entry = query_.entryFor(*index, package);
    if (entry == nullptr) {
        out.error = QStringLiteral("the repository does not offer %1").arg(package);
        return out;
    }
    out.archiveBytes = entry->size;
    query_.openSource(); // before the partial file is placed (IndexQuery.h)
    if (entry->hasChunks())
        (void)seedPartial(package, entry->file, entry->size, entry->sha256);
    qint64 first = -1;
    const bool fetched = query_.fetch(package, &out.error, true, &first);
    out.reusedBytes = qMax<qint64>(0, first);
    QString version, sha256;
    // A copy served with a reason (unreachable, deferred) was not repaired.
    out.ok = fetched && out.error.isEmpty() && PackageStore(root_).readRecord(package, &version, &sha256)
             && version == entry->version && sha256 == entry->sha256;
    if (!out.ok && out.error.isEmpty())
        out.error = QStringLiteral("the repository could not be reached; the installed copy stays as it was");
    return out;
}

} // namespace ovrarepo
