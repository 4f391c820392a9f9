/*
 * Appends a journal line under a lock file held until return, so that the size check, rotation and
 * write form one step among these writers.
 */
#include "EventJournal.h"

#include "PackageStore.h"

#include <QFile>
#include <QFileInfo>
#include <QLockFile>

namespace ovrarepo {

// Without flock: a lock file beside the journal orders the writers.
bool EventJournal::appendLine(const QString& pluginRoot, const QByteArray& line)
{
    const QFileInfo folder(PackageStore(pluginRoot).metaDir());
    if (!folder.isDir() || folder.isSymLink())
        return false;
    QLockFile lock(path(pluginRoot) + QStringLiteral(".lock"));
    if (!lock.tryLock(10000))
        return false;
    QFile f(path(pluginRoot));
    // With 1048500 bytes present, a line of 100 would pass 1048576 and rotates the file first. An
    // empty file takes a line of any length.
    if (f.exists() && f.size() > 0 && f.size() + line.size() > kMaxBytes) {
        // QFile::rename does not overwrite an existing file.
        QFile::remove(rotatedPath(pluginRoot));
        if (!f.rename(rotatedPath(pluginRoot)))
            return false;
        // After the rename the object names the rotated file.
        f.setFileName(path(pluginRoot));
    }
    if (!f.open(QIODevice::ReadWrite))
        return false;
    QByteArray out = line;
    char last = '\n';
    if (f.size() > 0 && (!f.seek(f.size() - 1) || !f.getChar(&last)))
        return false;
    if (last != '\n')
        out.prepend('\n');
    return f.seek(f.size()) && f.write(out) == out.size();
}

} // namespace ovrarepo
