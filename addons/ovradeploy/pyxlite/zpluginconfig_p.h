// Internal to pyxlite: the platform part of the plug-in folder rules.
// Thread contract: any thread.
#pragma once

#include <QString>

namespace zpluginconfig {
namespace detail {

// A path that can never exist as a folder (nor be created as one), returned
// for names that could leave the plug-in root. Never empty.
QString unreachablePath();

} // namespace detail
} // namespace zpluginconfig
