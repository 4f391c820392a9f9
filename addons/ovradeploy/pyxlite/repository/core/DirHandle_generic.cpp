// Platforms without folder descriptors (no such platform is built today):
// nothing is opened, so the store refuses every change rather than make it
// by path names that a link could redirect.
#include "DirHandle.h"

#include <cerrno>

namespace ovrarepo {

DirHandle DirHandle::open(const QByteArray&, Access, int* err, bool)
{
    *err = ENOSYS;
    return DirHandle();
}

DirHandle DirHandle::folder(const QByteArray&, Access, int* err, bool, mode_t, bool* made, int* reached) const
{
    // Callers may read these after a failure, so they get the values of a walk that stopped before
    // its first component.
    if (made != nullptr)
        *made = false;
    if (reached != nullptr)
        *reached = 0;
    *err = ENOSYS;
    return DirHandle();
}

// `st` is left unfilled, as it is for an absent name on Unix, so read it only when another kind
// comes back.
DirHandle::Kind DirHandle::kindOf(const QByteArray&, struct stat*) const { return Kind::Absent; }

int DirHandle::openFile(const QByteArray&, int, mode_t, int* err) const
{
    *err = ENOSYS;
    return -1;
}

QByteArray DirHandle::readFile(const QByteArray&, qint64, int* err) const
{
    *err = ENOSYS;
    // An empty file would give the same bytes; only *err tells the two apart.
    return QByteArray();
}

int DirHandle::writeFileAtomically(const QByteArray&, const QByteArray&, mode_t, bool) const { return ENOSYS; }
int DirHandle::rename(const QByteArray&, const DirHandle&, const QByteArray&, bool) const { return ENOSYS; }
int DirHandle::exchange(const QByteArray&, const DirHandle&, const QByteArray&) const { return ENOSYS; }
int DirHandle::removeFile(const QByteArray&) const { return ENOSYS; }
int DirHandle::makeFolder(const QByteArray&, mode_t) const { return ENOSYS; }
// *name is not set, so it means nothing after this error.
int DirHandle::makeUniqueFolder(const QByteArray&, mode_t, QByteArray*) const { return ENOSYS; }
// No random letters and no lookup: the prefix "a." gives "a.XXXXXX" on each call. Nothing comes to
// stand at that name through this class, since makeFolder() and rename() refuse.
QByteArray DirHandle::freeName(const QByteArray& prefix) const { return prefix + "XXXXXX"; }
// There is no result to carry an error; the rename it prepares for reports ENOSYS itself.
void DirHandle::makeWritable(const QByteArray&) const {}
int DirHandle::setMode(const QByteArray&, mode_t) const { return ENOSYS; }

QList<QByteArray> DirHandle::entries(int* err) const
{
    *err = ENOSYS;
    // Looks like an empty folder, so check *err before trusting the list.
    return {};
}

int DirHandle::sync() const { return ENOSYS; }
int DirHandle::status(struct stat*) const { return ENOSYS; }

} // namespace ovrarepo
