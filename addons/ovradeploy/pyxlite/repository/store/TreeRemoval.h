// Removes a file, symlink or whole folder tree by the bytes of its names.
//
// Qt's folder walking turns names into text and back, which loses names that
// are not valid in the locale's encoding (left by older clients that let
// such archives in); this walks with the raw bytes and never follows a
// symlink or leaves the file system the tree is on. Folders lacking their
// owner's read, write or search bit get them on the way down: an archive may
// unpack read-only folders, which stop their owner (not root) from deleting
// what is inside. Each entry deleted is the install step "deleting"
// (InstallStepHook.h). Plain functions; any thread.
#pragma once

#include "DirHandle.h"
#include "RepositoryGlobal.h"

#include <QByteArray>
#include <QString>

namespace ovrarepo {

class TreeRemoval {
public:
    // True when nothing is left at `path` (also when nothing was there).
    [[nodiscard]] static bool remove(const QByteArray& path);
    [[nodiscard]] static bool remove(const QString& path);
    // The same for `name` in the open folder `parent`: nothing above it is
    // resolved again, so a folder swapped for a link meanwhile is not
    // followed.
    [[nodiscard]] static bool removeAt(const DirHandle& parent, const QByteArray& name);
};

} // namespace ovrarepo
