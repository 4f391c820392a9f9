#include "TreeRemoval.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrarepo {
namespace {

int removeOne(const char* path, const struct stat*, int type, struct FTW*)
{
    const int r = type == FTW_DP ? ::rmdir(path) : ::unlink(path);
    // Keep going: what can be removed is, and the caller sees what stays.
    (void)r;
    return 0;
}

} // namespace

bool TreeRemoval::remove(const QByteArray& path)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        // Depth first, physical (symlinks removed, not followed), one file system.
        ::nftw(path.constData(), &removeOne, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    } else {
        ::unlink(path.constData());
    }
    return ::lstat(path.constData(), &st) != 0 && errno == ENOENT;
}

bool TreeRemoval::remove(const QString& path) { return remove(QFile::encodeName(path)); }

} // namespace ovrarepo
