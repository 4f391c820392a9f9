/*
 * Keeps the index serials a plug-in root has accepted as file names in one folder, and reads the
 * highest one back. Both methods open the root, then the folder below it, and list its entries
 * anew on each call, so files added by other processes are seen. newest() only reads, while
 * accept() adds a file and then clears out lower serials.
 */
#include "SerialStore.h"

#include "DirHandle.h"
#include "RepositoryLog.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace ovrarepo {
namespace {

RepositoryResult writeFailure(const QString& why) { return RepositoryResult::failure(RepositoryError::WriteFailed, why); }

} // namespace

SerialStore::SerialStore(const QString& root, const QByteArray& folder, const QString& shown)
    : root_(root), folder_(folder), shown_(shown)
{
}

quint64 SerialStore::newest() const
{
    int err = 0;
    const DirHandle root = DirHandle::open(QFile::encodeName(root_), DirHandle::Access::Path, &err);
    const DirHandle dir = root.isOpen() ? root.folder(folder_, DirHandle::Access::Read, &err) : DirHandle();
    quint64 best = 0;
    // Names that do not parse as numbers are skipped, and a folder that cannot be opened gives an
    // empty list, hence 0.
    for (const QByteArray& name : dir.isOpen() ? dir.entries(&err) : QList<QByteArray>()) {
        bool ok = false;
        const quint64 n = name.toULongLong(&ok);
        if (ok && n > best && dir.kindOf(name) == DirHandle::Kind::File)
            best = n;
    }
    return best;
}

RepositoryResult SerialStore::accept(quint64 serial) const
{
    int err = 0;
    const DirHandle root = DirHandle::open(QFile::encodeName(root_), DirHandle::Access::Path, &err);
    const DirHandle dir = root.isOpen() ? root.folder(folder_, DirHandle::Access::Read, &err, true, 0755) : DirHandle();
    if (!dir.isOpen() && err == ELOOP)
        return writeFailure(QStringLiteral("Cannot record the index serial: %1 or a folder above it is a symbolic link, "
                                           "which the client does not follow.").arg(shown_));
    if (!dir.isOpen())
        return writeFailure(QStringLiteral("Cannot create %1: %2.").arg(shown_, QString::fromLocal8Bit(std::strerror(err))));
    // The new file is created before lower ones are removed, so an interruption in between still
    // leaves the newest serial on disk.
    const QByteArray name = QByteArray::number(serial);
    const int fd = dir.openFile(name, O_WRONLY | O_CREAT, 0644, &err);
    if (fd < 0)
        return writeFailure(QStringLiteral("Cannot record the index serial in %1: %2.").arg(shown_, QString::fromLocal8Bit(std::strerror(err))));
    OwnedFd closed(fd);
    // Lower serials are no longer needed; a higher one written meanwhile by
    // another process stays.
    for (const QByteArray& other : dir.entries(&err)) {
        bool ok = false;
        // With 9, 12 and 15 present, accept(12) removes 9 and keeps 15. A failed removal is only
        // logged, because newest() takes the highest name anyway.
        if (other.toULongLong(&ok) < serial && ok && dir.kindOf(other) == DirHandle::Kind::File && dir.removeFile(other) != 0)
            qCDebug(lcRepository) << "cannot remove the superseded serial" << (shown_ + '/' + QFile::decodeName(other));
    }
    return RepositoryResult::success();
}

} // namespace ovrarepo
