/*
 * Flattens a folder tree into one map and prints it. folderState starts readInto with an empty
 * prefix; readInto adds each entry to the shared map and calls itself for real folders. The map is
 * sorted by key, so equal trees compare and print alike.
 */
#include "FolderState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace powercut {
namespace {

void readInto(const QString& dir, const QString& rel, FolderState* out)
{
    for (const QFileInfo& fi : QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString name = rel.isEmpty() ? fi.fileName() : rel + '/' + fi.fileName();
        // Tested before isDir(), which follows links and would walk into the target.
        if (fi.isSymLink()) {
            char buf[4096];
            const ssize_t n = ::readlink(QFile::encodeName(fi.filePath()).constData(), buf, sizeof buf);
            (*out)[name] = "l:" + QByteArray(buf, n > 0 ? int(n) : 0);
        } else if (fi.isDir()) {
            (*out)[name] = "d";
            readInto(fi.filePath(), name, out);
        } else {
            QFile f(fi.filePath());
            (*out)[name] = "f:" + (f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>"));
        }
    }
}

} // namespace

FolderState folderState(const QString& dir)
{
    FolderState s;
    readInto(dir, QString(), &s);
    return s;
}

std::string show(const FolderState& state)
{
    std::string out;
    for (auto it = state.begin(); it != state.end(); ++it) {
        const QByteArray& v = it.value();
        // A value of 30 bytes prints as its first 24 followed by ...(30).
        out += it.key().toStdString() + "=" + (v.size() > 24 ? v.left(24).toStdString() + "...(" + std::to_string(v.size()) + ")" : v.toStdString())
            + " ";
    }
    return out;
}

} // namespace powercut
