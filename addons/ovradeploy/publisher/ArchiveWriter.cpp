/*
 * Packs a folder tree into one archive file, fixing whatever would differ between two machines
 * holding the same content. The names are listed and sorted first, libarchive is set up for the
 * format, and then each name gets a header and, if it is a regular file, its data. For .tar.gz and
 * .zip libarchive writes the target itself; for .tar.zst it makes only the tar stream, which a
 * callback passes to a ZstdFrameWriter. That writer is also driven directly between libarchive
 * calls to cut frames, so the order of header, alignment, data and frame end matters.
 */
#include "ArchiveWriter.h"

#include "ZstdFrameWriter.h"
#include "repository/core/OwnedHandles.h"
#include "repository/core/Sha256.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <unistd.h>

#include <algorithm>
#include <memory>

namespace ovrarepo {
namespace {

constexpr time_t kFixedTime = 946684800; // 2000-01-01, valid in zip's DOS time too

// Must run right after the failing call, while `a` still holds its error text; libarchive gives
// null when it has none. Both values go into one arg() call, so a "%2" inside a file name is not
// taken for a placeholder.
RepositoryResult writeFailed(archive* a, const QString& what)
{
    const char* s = archive_error_string(a);
    return RepositoryResult::failure(RepositoryError::WriteFailed,
                                     QStringLiteral("Writing the archive failed at %1: %2.").arg(what, s ? QString::fromLocal8Bit(s) : QStringLiteral("unknown error")));
}

constexpr int kZstdLevel = 3; // what libarchive's zstd filter uses

// Write callback given to archive_write_open() for .tar.zst; `client` is the ZstdFrameWriter in
// writeFolder. It reports all `n` bytes as taken, or sets the frame writer's message on the
// archive and returns -1, so that writeFailed can show the real cause.
la_ssize_t toFrames(struct archive* a, void* client, const void* buf, size_t n)
{
    const RepositoryResult r = static_cast<ZstdFrameWriter*>(client)->write(static_cast<const char*>(buf), static_cast<qint64>(n));
    if (r.ok())
        return static_cast<la_ssize_t>(n);
    archive_set_error(a, EIO, "%s", r.message.toLocal8Bit().constData());
    return -1;
}

} // namespace

QString ArchiveWriter::extension(ArchiveFormat format)
{
    switch (format) {
    case ArchiveFormat::TarGz:
        return QStringLiteral(".tar.gz");
    case ArchiveFormat::TarZst:
        return QStringLiteral(".tar.zst");
    case ArchiveFormat::Zip:
        return QStringLiteral(".zip");
    }
    // Reached only when `format` holds a value outside the enumeration.
    return QString();
}

// Each failure returns at once and does not delete what was written so far;
// RepositoryPublisher::pack passes a temporary path and removes it itself.
RepositoryResult ArchiveWriter::writeFolder(const QString& dir, const QString& archivePath, ArchiveFormat format,
                                            const Alignment& alignment, QVector<IndexFile>* aligned)
{
    QStringList names;
    // System also lists broken symlinks and special files, so that the loop below meets them and
    // can store or refuse them instead of skipping them silently. Symlinked folders are listed but
    // not entered.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    const QDir base(dir);
    while (it.hasNext())
        names.append(base.relativeFilePath(it.next()));
    // The order in which a file system lists names is unspecified. Sorting fixes it and puts a
    // folder before its content, since "lib" sorts before "lib/a.so".
    std::sort(names.begin(), names.end());

    Owned<archive> a(archive_write_new());
    if (!a)
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Out of memory."));
    int r = ARCHIVE_OK;
    switch (format) {
    case ArchiveFormat::TarGz:
        r = archive_write_set_format_pax_restricted(a.get());
        if (r == ARCHIVE_OK)
            r = archive_write_add_filter_gzip(a.get());
        if (r == ARCHIVE_OK)
            r = archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr); // no time in the header
        break;
    case ArchiveFormat::TarZst:
        // Compressed here, not by a libarchive filter, so that frames end
        // where a large file's data begins and ends; unblocked, so that every
        // byte of the tar stream reaches the frames as it is written.
        r = archive_write_set_format_pax_restricted(a.get());
        if (r == ARCHIVE_OK)
            r = archive_write_set_bytes_per_block(a.get(), 0);
        break;
    case ArchiveFormat::Zip:
        r = archive_write_set_format_zip(a.get());
        break;
    }
    // Covers every setup call above: each later one runs only while `r` is still ARCHIVE_OK, so
    // the first failure is the one reported.
    if (r != ARCHIVE_OK)
        return writeFailed(a.get(), QStringLiteral("setup"));
    ZstdFrameWriter frames;
    const bool zst = format == ArchiveFormat::TarZst;
    if (zst) {
        const RepositoryResult opened = frames.open(archivePath, kZstdLevel);
        if (!opened.ok())
            return opened;
        if (archive_write_open(a.get(), &frames, nullptr, toFrames, nullptr) != ARCHIVE_OK)
            return writeFailed(a.get(), archivePath);
    } else if (archive_write_open_filename(a.get(), QFile::encodeName(archivePath).constData()) != ARCHIVE_OK) {
        return writeFailed(a.get(), archivePath);
    }
    // Cleared only after the archive is open; a caller's old list is still there if setup failed.
    if (aligned != nullptr)
        aligned->clear();

    QByteArray buf(1 << 20, Qt::Uninitialized);
    for (const QString& name : names) {
        const QFileInfo fi(base.filePath(name));
        Owned<archive_entry> e(archive_entry_new());
        archive_entry_copy_pathname(e.get(), QFile::encodeName(name).constData());
        archive_entry_set_mtime(e.get(), kFixedTime, 0);
        archive_entry_set_uid(e.get(), 0);
        archive_entry_set_gid(e.get(), 0);
        // Asked first because isDir() and isFile() follow links: a link to a folder would
        // otherwise be stored as a folder.
        if (fi.isSymLink()) {
            archive_entry_set_filetype(e.get(), AE_IFLNK);
            archive_entry_set_perm(e.get(), 0777);
            // The link as written, not as resolved.
            const QByteArray raw = QFile::encodeName(fi.filePath());
            char target[4096];
            // readlink() adds no terminating zero; the length `n` bounds the copy below, and
            // QByteArray supplies the terminator libarchive's string call needs.
            const ssize_t n = ::readlink(raw.constData(), target, sizeof target - 1);
            if (n < 0)
                return RepositoryResult::failure(RepositoryError::InvalidInput, QStringLiteral("Cannot read the symlink %1.").arg(fi.filePath()));
            archive_entry_copy_symlink(e.get(), QByteArray(target, static_cast<int>(n)).constData());
        } else if (fi.isDir()) {
            archive_entry_set_filetype(e.get(), AE_IFDIR);
            archive_entry_set_perm(e.get(), 0755);
        } else if (fi.isFile()) {
            archive_entry_set_filetype(e.get(), AE_IFREG);
            // Only the owner's execute bit survives, so the umask of the packing machine does not
            // matter: 0700 becomes 0755, while 0600 and 0664 become 0644.
            archive_entry_set_perm(e.get(), fi.permission(QFileDevice::ExeOwner) ? 0755 : 0644);
            // The size goes into the header before any data is read, so the data that follows has
            // to match it.
            archive_entry_set_size(e.get(), fi.size());
        } else {
            return RepositoryResult::failure(RepositoryError::InvalidInput,
                                             QStringLiteral("%1 is not a file, folder or symlink.").arg(fi.filePath()));
        }
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
            return writeFailed(a.get(), name);
        if (fi.isFile() && !fi.isSymLink()) {
            QFile f(fi.filePath());
            if (!f.open(QIODevice::ReadOnly))
                return RepositoryResult::failure(RepositoryError::InvalidInput, QStringLiteral("Cannot read %1.").arg(fi.filePath()));
            // The header is in the frame before; the data starts a frame of
            // its own on a chunk boundary and ends it (tar's padding after
            // it goes with the next entry).
            const bool align = zst && alignment.chunkSize > 0 && fi.size() >= qMax<qint64>(1, alignment.from);
            Sha256 hash;
            qint64 start = 0, written = 0;
            if (align) {
                const RepositoryResult padded = frames.alignTo(alignment.chunkSize);
                if (!padded.ok())
                    return padded;
                // Read after alignTo(), so it is the offset in the compressed archive where this
                // file's own frames begin.
                start = frames.position();
            }
            for (;;) {
                const qint64 n = f.read(buf.data(), buf.size());
                if (n < 0)
                    return RepositoryResult::failure(RepositoryError::InvalidInput, QStringLiteral("Cannot read %1.").arg(fi.filePath()));
                if (n == 0)
                    break;
                if (align)
                    hash.add(buf.constData(), n);
                // A short count is an error too: libarchive takes no more than the size in the
                // header, so a file that grew meanwhile ends here.
                if (archive_write_data(a.get(), buf.constData(), static_cast<size_t>(n)) != n)
                    return writeFailed(a.get(), name);
                written += n;
            }
            if (align) {
                // Catches a file that shrank after its size went into the header; the range and
                // hash recorded below would not describe the entry.
                if (written != fi.size())
                    return RepositoryResult::failure(RepositoryError::InvalidInput, QStringLiteral("%1 changed while it was packed.").arg(fi.filePath()));
                const RepositoryResult ended = frames.endFrame();
                if (!ended.ok())
                    return ended;
                // `written` and the hash describe the plain file, while the last two values are
                // its offset and length in the compressed archive.
                if (aligned != nullptr)
                    aligned->append({name, written, hash.finishHex(), start, frames.position() - start});
            }
        }
    }
    // Closing writes the end of the archive, for .tar.zst through toFrames, so the frame writer
    // has to stay open until this returns.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return writeFailed(a.get(), archivePath);
    if (zst)
        return frames.close();
    return RepositoryResult::success();
}

} // namespace ovrarepo
