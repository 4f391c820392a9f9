// The package source that the host settings name (group "repository": url,
// publicKey, ...), for zpluginconfig::packageSource() when the host installed
// none of its own: pyxlite's glue to the repository client, which it hands
// the plug-in root and the package-name rule.
//
// Built once, on first use, on the application thread, for the plug-in root
// of the settings; dropped by dropHostRepositorySource() (settings reloaded),
// after which the next use builds it again. A dropped source finishes its
// fetches in flight, then deletes itself. Thread contract:
// hostRepositorySource() builds only on the application thread (elsewhere it
// returns the one built, or null); dropHostRepositorySource() any thread;
// hostRepositorySettings() follows ZPluginsSettings' (one object per thread).
#pragma once

#include "host/pyxliteglobal.h"
#include "repository/transport/RepositorySettings.h"

class ZPackageSource;

namespace ovrarepo {

// The source; null when the settings name no repository (a wrongly named one
// gets a source that refuses every fetch with the reason), when called
// before a QCoreApplication exists, or off the application thread before one
// was built.
ZPackageSource* hostRepositorySource();

void dropHostRepositorySource();

// The repository settings of the host (user scope, group "repository"),
// with the host's package-name rule; access() says whether they may be used
// and, when not, why (the key, its value, the reason), and so does a missing
// or unparsable settings file. Values out of range keep their defaults.
[[nodiscard]] PYXLITE_API RepositorySettings hostRepositorySettings();

// From now on the host settings of this process ignore the download
// conditions (the tool's --force); call it before the source is built.
PYXLITE_API void ignoreDownloadConditionsInThisProcess();

} // namespace ovrarepo
