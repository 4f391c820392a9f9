/*
 * Connects the repository client's maintenance to the host, publisher and tool helpers: each
 * override forwards to one of them and keeps no state, so a single shared instance serves each
 * RepositoryMaintenance that of() makes.
 */
#include "ToolMaintenance.h"

#include "FolderMaker.h"
#include "TemporaryFolder.h"

#include "HostRepositorySource.h"
#include "catalog/ConfigPackage.h"
#include "host/zpluginconfig.h"
#include "publisher/ArchiveWriter.h"
#include "publisher/RepositoryPublisher.h"

const ToolMaintenance& ToolMaintenance::instance()
{
    // A function-local static is built once, on the first call, even if threads race for it, and
    // lives until program exit, so the reference that of() hands on does not dangle.
    static const ToolMaintenance support;
    return support;
}

ovrarepo::RepositoryMaintenance ToolMaintenance::of(const QString& pluginRoot)
{
    return ovrarepo::RepositoryMaintenance(pluginRoot, instance());
}

ovrarepo::RepositorySettings ToolMaintenance::hostSettings(ovrarepo::UpdatePolicy policy)
{
    ovrarepo::RepositorySettings settings = ovrarepo::hostRepositorySettings();
    // Changes only this local copy; the remaining fields stay as the host configured them.
    settings.updatePolicy = policy;
    return settings;
}

ovrarepo::PackageNameCheck ToolMaintenance::packageNameCheck() const { return &zpluginconfig::isValidPackageName; }

QString ToolMaintenance::configurationPackage() const { return QString::fromLatin1(kConfigPackageName); }

ovrarepo::RepositoryResult ToolMaintenance::packFolder(const QString& folder, const QString& archivePath,
                                                       const QString& extension) const
{
    for (const ovrarepo::ArchiveFormat format :
         {ovrarepo::ArchiveFormat::TarGz, ovrarepo::ArchiveFormat::TarZst, ovrarepo::ArchiveFormat::Zip}) {
        // The extension must equal the writer's own spelling exactly. The ending of archivePath is
        // not looked at, and an extension that matches none of the three fails before anything is
        // written.
        if (ovrarepo::ArchiveWriter::extension(format) == extension)
            return ovrarepo::ArchiveWriter::writeFolder(folder, archivePath, format);
    }
    return ovrarepo::RepositoryResult::failure(ovrarepo::RepositoryError::InvalidInput,
                                               QStringLiteral("no archive format ends in \"%1\"").arg(extension));
}

QString ToolMaintenance::contentVersion(const QString& folder) const
{
    return ovrarepo::RepositoryPublisher::contentVersion(folder);
}

bool ToolMaintenance::makePath(const QString& folder, QString* error) const
{
    return FolderMaker::makePath(folder, error);
}

std::unique_ptr<QTemporaryDir> ToolMaintenance::scratchFolder(const QString& name, QString* error) const
{
    return TemporaryFolder::make(name, error);
}
