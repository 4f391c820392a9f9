// What a folder holds, for comparing what survived a power cut: every entry
// below it, relative path -> "d" (folder), "f:<content>" (regular file) or
// "l:<target>" (symlink, not followed). Thread contract: any thread.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <string>

namespace powercut {

using FolderState = QMap<QString, QByteArray>;

FolderState folderState(const QString& dir);
// A short readable form, for failures.
std::string show(const FolderState& state);

} // namespace powercut
