// Internal to pyxlite: the platform part of the plug-in folder rules.
// Thread contract: any thread.
#pragma once

#include <QString>

namespace zpluginconfig {
namespace detail {

// A path that can never exist as a folder (nor be created as one), returned
// for names that could leave the plug-in root. Never empty.
QString unreachablePath();

// Whether `path` names a folder (symbolic links followed), as
// QFileInfo::isDir() answers, at the cost of one system call: the loader
// tests every package folder it reports.
bool isFolder(const QString& path);

} // namespace detail
} // namespace zpluginconfig
