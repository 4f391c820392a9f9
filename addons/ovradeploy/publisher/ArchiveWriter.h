// Writes a folder as a package archive (.tar.gz, .tar.zst or .zip) with
// libarchive: entries relative to the folder, sorted, with fixed times and
// owners, so that the same content gives the same archive bytes and clients
// that have it need not download it again. Plain synchronous class; any
// thread.
#pragma once

#include "repository/core/RepositoryResult.h"

#include <QString>

namespace ovrarepo {

enum class ArchiveFormat : int { TarGz = 0, TarZst = 1, Zip = 2 };

class ArchiveWriter {
public:
    // ".tar.gz", ".tar.zst", ".zip"
    [[nodiscard]] static QString extension(ArchiveFormat format);
    // Files, folders and symlinks below `dir`; anything else is refused.
    static RepositoryResult writeFolder(const QString& dir, const QString& archivePath, ArchiveFormat format);
};

} // namespace ovrarepo
