/*
 * Answers both path tests through QFileInfo, so a dangling symbolic link counts as absent.
 */
#include "PathTests.h"

#include <QFileInfo>

namespace ovrafiles {

bool isFolder(const QString& path) { return QFileInfo(path).isDir(); }

bool pathExists(const QString& path) { return QFileInfo::exists(path); }

} // namespace ovrafiles
