// Where plug-in packages live.
//
// Every package has one folder directly below the plug-in root; the path is
// returned whether or not the package is installed, and callers decide
// presence by testing it. A name that could leave the root yields a path that
// can never exist as a folder. Thread contract: any thread.
#pragma once

#include "pyxliteglobal.h"

#include <QString>

namespace zpluginconfig {

// The folder of `package`, or of `subPath` inside it when that is not empty.
// Never empty.
PYXLITE_API QString getPluginResourcePath(const QString& package, const QString& subPath);

// The plug-in root: the host setting "plugins/root", or the per-user default
// <XDG data home>/ovra/plugins. Read from the settings once and cached, since
// path queries ask for it on every call.
PYXLITE_API QString pluginRootPath();

// Drops the cached settings, so that the next call reads them again. For
// hosts that change the plug-in settings while running, and for tests.
PYXLITE_API void reloadSettings();

// Whether `package` is a name that stays inside the root.
PYXLITE_API bool isValidPackageName(const QString& package);

} // namespace zpluginconfig
