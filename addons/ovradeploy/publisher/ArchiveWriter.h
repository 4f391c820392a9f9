// Writes a folder as a package archive (.tar.gz, .tar.zst or .zip) with
// libarchive: entries relative to the folder, sorted, with fixed times and
// owners, so that the same content gives the same archive bytes and clients
// that have it need not download it again. In a .tar.zst, each regular file
// of at least `Alignment::from` bytes gets zstd frames of its own that start
// on a chunk boundary (ZstdFrameWriter): the archive stays a plain tar.zst,
// and a client holding that file skips its chunks. Plain synchronous class;
// any thread.
#pragma once

#include "repository/core/RepositoryResult.h"
#include "repository/trust/RepositoryIndex.h"

#include <QString>
#include <QVector>

namespace ovrarepo {

enum class ArchiveFormat : int { TarGz = 0, TarZst = 1, Zip = 2 };

class ArchiveWriter {
public:
    // ".tar.gz", ".tar.zst", ".zip"
    [[nodiscard]] static QString extension(ArchiveFormat format);
    struct Alignment {
        qint64 chunkSize = 0; // 0: no file is aligned
        qint64 from = kDefaultAlignFrom;
    };
    static constexpr qint64 kDefaultAlignFrom = 8 << 20;
    // Files, folders and symlinks below `dir`; anything else is refused.
    // The aligned files, with their byte ranges, go to `aligned`.
    static RepositoryResult writeFolder(const QString& dir, const QString& archivePath, ArchiveFormat format,
                                        const Alignment& alignment, QVector<IndexFile>* aligned);
    static RepositoryResult writeFolder(const QString& dir, const QString& archivePath, ArchiveFormat format)
    {
        return writeFolder(dir, archivePath, format, Alignment(), nullptr);
    }
};

} // namespace ovrarepo
