// Folder identity and syncing on Unix.
#include "PackageStore.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrarepo {

QString PackageStore::folderIdentity(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return QString();
    return QString::number(quint64(st.st_ino));
}

} // namespace ovrarepo
