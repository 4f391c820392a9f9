// Where descriptors relative to a folder are not available, libarchive's disk
// writer writes every entry: nothing here is called.
#include "FolderWriter.h"

namespace ovrarepo {
namespace {

// The single answer of all the entry methods below: a call made although available() is false
// fails with a FileSystem error instead of seeming to have written something.
RepositoryResult unavailable()
{
    return RepositoryResult::failure(RepositoryError::FileSystem, QStringLiteral("Writing through folder descriptors is not available here."));
}

} // namespace

bool FolderWriter::available() { return false; }
// The arguments are dropped: root_ and open_ stay as default handles and file_ stays -1.
FolderWriter::FolderWriter(const QByteArray&, bool) {}
FolderWriter::FolderWriter(DirHandle, bool) {}
FolderWriter::~FolderWriter() = default;
void FolderWriter::forgetOpenFolder() {}
RepositoryResult FolderWriter::makeFolder(const QByteArray&, archive_entry*, const QString&) { return unavailable(); }
RepositoryResult FolderWriter::beginFile(const QByteArray&, archive_entry*, const QString&) { return unavailable(); }
RepositoryResult FolderWriter::makeSymlink(const QByteArray&, const QByteArray&, archive_entry*, const QString&) { return unavailable(); }
RepositoryResult FolderWriter::makeHardlink(const QByteArray&, const QByteArray&, const QString&) { return unavailable(); }
RepositoryResult FolderWriter::write(const char*, size_t, qint64) { return unavailable(); }
RepositoryResult FolderWriter::endFile() { return unavailable(); }
// Succeeds where the others fail: no entry was accepted, so no folder times are pending and ending
// with it is no error.
RepositoryResult FolderWriter::finish() { return RepositoryResult::success(); }

} // namespace ovrarepo
