// Unpacks one package archive (.tar.gz, .tar.zst, .zip) into an empty folder,
// refusing any entry that could reach outside it.
//
// libarchive writes with its secure-extraction checks (no extraction through
// symlinks, no ".." components); on top of that every entry name must be a
// relative path without "..", "\" or a leading "/", symlink and hard-link
// targets must stay inside the folder, and only files, folders and symlinks
// are accepted. Entry names must be UTF-8 without control characters, and
// the bytes unpacked (sparse files at their full size) stay within the
// limits set. The archive comes from a file or, for the tar formats, from a
// reader that hands over its bytes in order. Work is done in bounded steps.
// The entries are read and checked on the caller's thread and written on one
// of their own (EntryWriter), each beside the other.
// Thread contract: one thread per object. When step() has returned Done or
// Failed, or the object is gone, nothing writes into the folder any more.
#pragma once

#include "DirHandle.h"
#include "OwnedFd.h"
#include "OwnedHandles.h"
#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <archive.h>

#include <functional>
#include <memory>

namespace ovrarepo {

class ArchiveExtractor {
public:
    enum class Step : int { More = 0, Done = 1, Failed = 2 };

    // Hands over the next bytes of the archive: sets *data and returns their
    // size, 0 at the end, -1 on failure with *why set. The bytes stay valid
    // until the next call.
    using Reader = std::function<qint64(const void** data, QString* why)>;

    ArchiveExtractor(const QString& archivePath, const QString& destDir);
    // tar.gz / tar.zst (not zip, which needs to seek) read through `reader`.
    ArchiveExtractor(Reader reader, const QString& destDir);
    ~ArchiveExtractor();
    ArchiveExtractor(const ArchiveExtractor&) = delete;
    ArchiveExtractor& operator=(const ArchiveExtractor&) = delete;

    // Writes entries until about `budgetBytes` of data were written or the
    // archive ends. After Failed, result() says why; the folder may hold
    // part of the archive and is the caller's to delete.
    [[nodiscard]] Step step(qint64 budgetBytes);
    const RepositoryResult& result() const { return result_; }

    // Unpacking fails with UnpackedTooLarge beyond `indexLimit` (what the
    // index says the files hold; < 0: not known) or `hostLimit` (< 0: none).
    void setLimits(qint64 indexLimit, qint64 hostLimit);
    qint64 unpackedBytes() const { return unpacked_; }
    // Told of every entry and every byte as it is written, on the writing
    // thread; set before the first step(), and the caller's again once
    // step() has returned Done or Failed.
    void setRecorder(class ManifestRecorder* recorder) { recorder_ = recorder; }
    // Starts each file's writeback as it is closed (InstallSync::startWriteback).
    void setStartWriteback(bool start) { startWriteback_ = start; }
    // Asked, before the first entry, whether the destination folder as
    // opened is the one its owner made (PackageStore::checkStaging): one
    // swapped for a link or another folder receives nothing.
    using FolderCheck = std::function<RepositoryResult(const DirHandle& folder)>;
    void setFolderCheck(FolderCheck check) { folderCheck_ = std::move(check); }
    // Reads the archive (made with archivePath) from `fd`, open on it,
    // instead of opening the path again: the file checked is the file read.
    void setArchiveDescriptor(OwnedFd fd) { archiveFd_ = std::move(fd); }
    // The regular files (clean names) whose data the caller puts in place
    // once every entry is written: they are made at their declared size, a
    // hole, and the archive's data for them is read and dropped.
    void setPlacedLater(const QSet<QByteArray>& names) { placedLater_ = names; }

    // The bytes the archive's files unpack to, as counted against the limits;
    // false with *why set when it cannot be read.
    [[nodiscard]] OVRAREPO_API static bool unpackedSizeOf(const QString& archivePath, qint64* size, QString* why);

    // Runs step() to the end.
    static RepositoryResult extractAll(const QString& archivePath, const QString& destDir);

    // The entry name made relative and clean ("a/./b/" -> "a/b"); empty with
    // `why` set when the name is refused (also when it is not UTF-8, holds a
    // control character or is too long), empty with `why` empty for the
    // archive's own root ("./").
    [[nodiscard]] static QByteArray cleanEntryPath(const QByteArray& name, QString* why);
    // Whether a symlink at `entryPath` (clean) pointing at `target` stays
    // inside the folder, whatever other symlinks of the archive point at.
    [[nodiscard]] static bool symlinkStaysInside(const QByteArray& entryPath, const QByteArray& target);

private:
    Step fail(RepositoryError e, const QString& why);
    Step failFromWriter();
    bool open();
    Step beginEntry();
    Step copyData(qint64* budget);
    Step count(qint64 bytes);
    static la_ssize_t readCallback(archive* a, void* self, const void** buffer);

    QString archivePath_;
    Reader reader_fn_;
    FolderCheck folderCheck_;
    OwnedFd archiveFd_;
    QString destDir_;
    qint64 indexLimit_ = -1;
    qint64 hostLimit_ = -1;
    qint64 unpacked_ = 0;
    qint64 entryCounted_ = 0; // of the current entry: its size, or what was written past it
    qint64 entries_ = 0;
    QByteArray destPrefix_; // canonical destination, ending in '/'
    Owned<archive> reader_;
    std::unique_ptr<class EntryWriter> files_; // writes the entries to disk
    bool opened_ = false;
    bool inEntry_ = false;
    bool dropData_ = false; // of the current entry: placed later
    QSet<QByteArray> placedLater_;
    bool finished_ = false;
    QByteArray entryName_;
    class ManifestRecorder* recorder_ = nullptr;
    bool startWriteback_ = false;
    RepositoryResult result_;
};

} // namespace ovrarepo
