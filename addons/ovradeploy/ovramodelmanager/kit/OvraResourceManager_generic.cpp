/*
 * Answers both path tests through Qt's QFileInfo, with no platform calls.
 */
#include "OvraResourceManager_p.h"

#include <QFileInfo>

namespace ovrakit {

bool isFolder(const QString& path) { return QFileInfo(path).isDir(); }

bool pathExists(const QString& path) { return QFileInfo::exists(path); }

} // namespace ovrakit
