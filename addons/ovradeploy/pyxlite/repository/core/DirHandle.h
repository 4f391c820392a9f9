// An open folder, and every name below it reached from it: no symbolic link
// is followed at any component, and nothing leads out of it, so that a
// folder or file swapped for a link between a check and its use is met as
// the link (ELOOP) instead of being followed. Once open, a folder stays the
// one it was, wherever another process renames it. The one home of the
// client's folder walk: the store's bookkeeping and package folders and the
// unpacker's entries go through it.
//
// Where the kernel has openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) a
// relative name is resolved in one call; elsewhere (and to tell which
// component failed) one component at a time with O_NOFOLLOW | O_DIRECTORY.
//
// Failures are errno values (0: done), for the caller to word. A value that
// moves, never copied; thread contract: one object per thread.
#pragma once

#include "OwnedFd.h"
#include "RepositoryGlobal.h"

#include <QByteArray>
#include <QList>

#include <sys/stat.h>
#include <sys/types.h>

namespace ovrarepo {

class DirHandle {
public:
    // How a folder is opened: Read may be listed, synced and have its mode
    // changed; Path (where the platform has it) only serves to reach names
    // below it, and needs no permission on the folder itself.
    enum class Access : int { Read = 0, Path = 1 };
    // What stands at a name, the name itself never followed.
    enum class Kind : int { Absent = 0, Folder = 1, File = 2, Symlink = 3, Other = 4 };

    DirHandle() = default;
    DirHandle(DirHandle&&) noexcept = default;
    DirHandle& operator=(DirHandle&&) noexcept = default;

    // The folder at `path`, links above it followed: the place the user
    // chose, whatever it is made of; a link at `path` itself only with
    // `followLink`.
    [[nodiscard]] static DirHandle open(const QByteArray& path, Access access, int* err, bool followLink = true);

    bool isOpen() const { return fd_.get() >= 0; }
    int fd() const { return fd_.get(); }

    // The folder `relative` ("a/b", no empty, "." or ".." component) below
    // this one. With `create`, missing folders are made with `mode` (the
    // umask applies) and *made tells whether any was. On failure *reached
    // (when given) is the number of components that were folders, so that
    // the caller can name the first that was not.
    [[nodiscard]] DirHandle folder(const QByteArray& relative, Access access, int* err, bool create = false,
                                   mode_t mode = 0755, bool* made = nullptr, int* reached = nullptr) const;

    // What is at `name` (one component) in this folder.
    [[nodiscard]] Kind kindOf(const QByteArray& name, struct stat* st = nullptr) const;
    // The file `name` in this folder, opened with `flags` (O_NOFOLLOW and
    // O_CLOEXEC added); -1 and *err on failure (ELOOP: it is a link).
    [[nodiscard]] int openFile(const QByteArray& name, int flags, mode_t mode, int* err) const;
    // At most `maxBytes` of the regular file `name`; *err EFBIG when it holds more.
    [[nodiscard]] QByteArray readFile(const QByteArray& name, qint64 maxBytes, int* err) const;
    // Replaces `name` with `bytes` in one rename: written to a new file in
    // this folder, synced, renamed over `name` (when `durable`, the folder
    // synced after). A reader finds the old content or the new, whole.
    [[nodiscard]] int writeFileAtomically(const QByteArray& name, const QByteArray& bytes, mode_t mode, bool durable) const;

    // `name` of this folder to `toName` in `to` (the same folder or another
    // on the same file system). With `noReplace`, EEXIST where something is
    // already there (checked by the kernel where it can).
    [[nodiscard]] int rename(const QByteArray& name, const DirHandle& to, const QByteArray& toName, bool noReplace = false) const;
    // Swaps `name` of this folder with `otherName` of `other` in one step;
    // EINVAL or ENOSYS where the platform or file system cannot.
    [[nodiscard]] int exchange(const QByteArray& name, const DirHandle& other, const QByteArray& otherName) const;
    [[nodiscard]] int removeFile(const QByteArray& name) const;
    [[nodiscard]] int makeFolder(const QByteArray& name, mode_t mode) const;
    // A new folder "<prefix>XXXXXX" (six random letters or digits), made
    // with `mode`; its name in *name.
    [[nodiscard]] int makeUniqueFolder(const QByteArray& prefix, mode_t mode, QByteArray* name) const;
    // A name "<prefix>XXXXXX" nothing stands at now (taken by a later
    // rename with noReplace).
    [[nodiscard]] QByteArray freeName(const QByteArray& prefix) const;
    // Gives the owner write permission on the folder `name`, when it lacks
    // it (moving a folder to another parent rewrites its "..").
    void makeWritable(const QByteArray& name) const;
    [[nodiscard]] int setMode(const QByteArray& name, mode_t mode) const;
    // The names in this folder ("." and ".." left out).
    [[nodiscard]] QList<QByteArray> entries(int* err) const;
    // The folder's entries durable.
    [[nodiscard]] int sync() const;
    // What the folder itself is (its device and inode among it).
    [[nodiscard]] int status(struct stat* st) const;

private:
    explicit DirHandle(int fd) : fd_(fd) {}
    OwnedFd fd_;
};

} // namespace ovrarepo
