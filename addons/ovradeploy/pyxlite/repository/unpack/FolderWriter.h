// Creates the folders, regular files and symlinks of an archive inside one folder,
// through descriptors: every name is resolved from the folder's own
// descriptor (DirHandle), never following a symlink, so that no
// entry is written through a symlink or outside the folder, whatever the
// archive put there before (a hard link that carries data is left to
// libarchive's disk writer; whether a symlink's target stays inside is the
// extractor's to check before). The folder that
// holds the last entry is kept open, so that a file next to the previous one
// costs a create, its writes, its times and a close.
//
// Entries are written as libarchive's disk writer writes them with
// ARCHIVE_EXTRACT_TIME and without ARCHIVE_EXTRACT_PERM or _OWNER: files with
// their permission bits under the umask, folders with at least rwx for the
// owner and no set-id or sticky bit, the archive's times (a folder's once
// every entry is written), and a later entry of the same name replacing the
// earlier one (a folder only by a folder, or when empty).
//
// Thread contract: one thread per object (the writing one).
#pragma once

#include "DescriptorWrite.h"
#include "DirHandle.h"
#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QByteArray>
#include <QString>

#include <vector>

struct archive_entry;

namespace ovrarepo {

class FolderWriter {
public:
    // The names of the folders whose times are set at the end; an archive
    // with more is refused.
    static constexpr qint64 kMaxFolderNameBytes = 64LL << 20;

    // `folder`: where the entries go, existing.
    // `startWriteback`: a large file's writeback starts as its data is
    // written, every few MiB, and ends as it is closed
    // (InstallSync::startWriteback).
    explicit FolderWriter(const QByteArray& folder, bool startWriteback = false);
    // The same in the folder already open as `folder` (Path access will do).
    explicit FolderWriter(DirHandle folder, bool startWriteback = false);
    ~FolderWriter();
    FolderWriter(const FolderWriter&) = delete;
    FolderWriter& operator=(const FolderWriter&) = delete;

    // Whether this platform writes entries here (else all go to libarchive).
    static bool available();

    // What a failure to write `what` with errno `err` means, for whichever
    // writer met it: the file system running out of room is the disk's
    // fault, any other refusal the archive's.
    static RepositoryResult writeFailure(int err, const QString& what, const QString& detail)
    {
        if (DescriptorWrite::isDiskError(err))
            return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Unpacking failed while writing %1: %2.").arg(what, detail));
        return RepositoryResult::failure(RepositoryError::UnsafeArchive, QStringLiteral("The archive was refused: %1 (%2).").arg(what, detail));
    }

    // `name`: clean and relative; `shown`: how messages name it.
    [[nodiscard]] RepositoryResult makeFolder(const QByteArray& name, archive_entry* entry, const QString& shown);
    [[nodiscard]] RepositoryResult beginFile(const QByteArray& name, archive_entry* entry, const QString& shown);
    // A symlink `name` holding `target`, with the archive's times; a later
    // entry of the same name replaces an earlier file or empty folder.
    [[nodiscard]] RepositoryResult makeSymlink(const QByteArray& name, const QByteArray& target, archive_entry* entry,
                                               const QString& shown);
    // A hard link `name` to the entry written at `target` (clean, relative).
    [[nodiscard]] RepositoryResult makeHardlink(const QByteArray& name, const QByteArray& target, const QString& shown);
    [[nodiscard]] RepositoryResult write(const char* data, size_t size, qint64 offset);
    [[nodiscard]] RepositoryResult endFile();
    // After the last entry: the folders' times.
    [[nodiscard]] RepositoryResult finish();
    // Another writer may have changed the tree: no folder is trusted open.
    void forgetOpenFolder();

private:
    struct Times {
        bool set = false; // the archive gives a modification time
        // As the platform's call takes them: an access time the archive does
        // not give stands for "now".
        qint64 atime = 0, atimeNsec = 0, mtime = 0, mtimeNsec = 0;
    };
    struct FolderTimes {
        QByteArray name;
        Times times;
    };

    static Times timesOf(archive_entry* entry);
    // The descriptor of the folder that holds `name` (its missing folders
    // made) and the last component of the name; the failure names `shown`.
    [[nodiscard]] RepositoryResult parentOf(const QByteArray& name, const QString& shown, int* parent, QByteArray* leaf);
    RepositoryResult failure(int err, const QString& shown, const char* doing) const;
    // Removes what stands at `leaf` in `parent` to make room for an entry.
    int clear(int parent, const QByteArray& leaf, bool keepFolder, bool* wasFolder);

    DirHandle root_;
    bool startWriteback_ = false;
    QByteArray openName_; // the folder open in open_
    DirHandle open_;
    int file_ = -1; // the file being written
    QString fileShown_;
    qint64 fileSize_ = -1; // declared; < 0: not known
    qint64 fileEnd_ = 0;   // end of the data written
    qint64 writtenBack_ = 0; // the writeback of the data before this has started
    Times fileTimes_;
    std::vector<FolderTimes> folders_;
    qint64 folderNameBytes_ = 0;
};

} // namespace ovrarepo
