// What maintenance of a plug-in root needs from whoever drives it and the
// repository client cannot decide or do itself: the host's package-name rule
// and its configuration package (the host's names), packing a folder the way
// published archives are made (the publisher's format, which lives above the
// client), making folders and scratch space with the driver's messages.
//
// An interface the driver implements (the tool); RepositoryMaintenance only
// calls it, on the thread it is called on.
#pragma once

#include "RepositoryGlobal.h"
#include "PackageNameCheck.h"
#include "RepositoryResult.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace ovrarepo {

class OVRAREPO_API MaintenanceSupport {
public:
    virtual ~MaintenanceSupport();

    // The host's rule for package folder names.
    [[nodiscard]] virtual PackageNameCheck packageNameCheck() const = 0;
    // The package that carries the host's configuration: never collected.
    [[nodiscard]] virtual QString configurationPackage() const = 0;
    // Packs `folder` as a published archive of the kind `extension` names
    // (".tar.gz", ".tar.zst" or ".zip") into `archivePath`.
    [[nodiscard]] virtual RepositoryResult packFolder(const QString& folder, const QString& archivePath,
                                                      const QString& extension) const = 0;
    // The content version ("c" + 16 hex digits) the publisher gives `folder`.
    [[nodiscard]] virtual QString contentVersion(const QString& folder) const = 0;
    // Makes `folder` and its missing parents; false with `error` set.
    [[nodiscard]] virtual bool makePath(const QString& folder, QString* error) const = 0;
    // A new private scratch folder NAME-XXXXXX, removed when it goes; null
    // with `error` set when none can be made.
    [[nodiscard]] virtual std::unique_ptr<QTemporaryDir> scratchFolder(const QString& name, QString* error) const = 0;
};

} // namespace ovrarepo
