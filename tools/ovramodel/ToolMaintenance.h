// The tool's side of the maintenance of a plug-in root: the host's package
// names, the publisher's archive format, and the tool's folders and scratch
// space, handed to the repository client's RepositoryMaintenance.
//
// Stateless; thread contract: any thread, except scratchFolder() (main
// thread: its note goes to the console).
#pragma once

#include "repository/MaintenanceSupport.h"
#include "repository/RepositoryMaintenance.h"

class ToolMaintenance final : public ovrarepo::MaintenanceSupport {
public:
    [[nodiscard]] static const ToolMaintenance& instance();
    // The maintenance of `pluginRoot`, with the tool's support.
    [[nodiscard]] static ovrarepo::RepositoryMaintenance of(const QString& pluginRoot);
    // The host's repository settings with `policy` in place of the host's.
    [[nodiscard]] static ovrarepo::RepositorySettings hostSettings(ovrarepo::UpdatePolicy policy);

    ovrarepo::PackageNameCheck packageNameCheck() const override;
    QString configurationPackage() const override;
    ovrarepo::RepositoryResult packFolder(const QString& folder, const QString& archivePath,
                                          const QString& extension) const override;
    QString contentVersion(const QString& folder) const override;
    bool makePath(const QString& folder, QString* error) const override;
    std::unique_ptr<QTemporaryDir> scratchFolder(const QString& name, QString* error) const override;
};
