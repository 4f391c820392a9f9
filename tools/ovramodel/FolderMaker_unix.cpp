/*
 * Both public functions differ only in the mode they hand to makeWithMode(), which finds the
 * missing folders from the inside out and creates them from the outside in.
 */
#include "FolderMaker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

bool makeWithMode(const QString& folder, mode_t mode, QString* error)
{
    // The missing part of the path, outermost first.
    QStringList missing;
    // With /a present, /a/b/c gives the list /a/b, /a/b/c.
    for (QString f = QDir::cleanPath(QFileInfo(folder).absoluteFilePath()); !QFileInfo::exists(f);
         f = QFileInfo(f).path()) {
        missing.prepend(f);
        // The root is its own parent; without this the loop would not end.
        if (QFileInfo(f).path() == f)
            break;
    }
    for (const QString& f : missing) {
        // mkdir applies the umask, which can only take bits away from `mode`.
        if (::mkdir(QFile::encodeName(f).constData(), mode) != 0 && errno != EEXIST) {
            *error = QStringLiteral("cannot create %1: %2").arg(f, reason(errno));
            return false;
        }
    }
    // EEXIST is accepted above because another process may create the same folder meanwhile, but
    // it also comes back for a plain file, which is caught here.
    if (!QFileInfo(folder).isDir()) {
        *error = QStringLiteral("cannot create %1: %2").arg(folder, reason(ENOTDIR));
        return false;
    }
    return true;
}

} // namespace

bool FolderMaker::makePath(const QString& folder, QString* error) { return makeWithMode(folder, 0777, error); }

bool FolderMaker::makePrivatePath(const QString& folder, QString* error) { return makeWithMode(folder, 0700, error); }
