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
// `subPath` is a relative path of '/'-separated components, each a valid name
// as for packages (so no "", "." or ".." component, no leading or trailing
// '/'). Paths use '/' separators. Never empty; for an invalid package or
// subPath, a path that can never exist as a folder. Cheap: no file access
// (beyond a thread's first call after each reloadSettings(), which reads the
// settings if no other thread has).
[[nodiscard]] PYXLITE_API QString getPluginResourcePath(const QString& package, const QString& subPath);

// The plug-in root: the host setting "plugins/root", or the per-user default
// <XDG data home>/ovra/plugins; absolute and clean. Read from the settings once
// and cached, since path queries ask for it on every call. A setting that is
// not an absolute path (a relative one, or one starting with "~", which is not
// expanded) is refused with a warning under ovra.host.config: the root is then
// a path that can never exist as a folder, so nothing is found or installed.
[[nodiscard]] PYXLITE_API QString pluginRootPath();

// Why the plug-in root setting was refused, naming the setting and its file;
// empty when the root is usable.
[[nodiscard]] PYXLITE_API QString pluginRootProblem();

// Drops the cached settings, so that the next call reads them again. For
// hosts that change the plug-in settings while running, and for tests.
PYXLITE_API void reloadSettings();

// Whether `package` is a name that stays inside the root: not empty, not
// starting with '.' (the loader's own files in the root start so), no '/' or
// '\\', no control character (below 0x20, or 0x7F), valid UTF-16, at most 255
// bytes in UTF-8.
[[nodiscard]] PYXLITE_API bool isValidPackageName(const QString& package);

} // namespace zpluginconfig
