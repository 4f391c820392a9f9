// The host's rule for plug-in package names (one folder each below the
// plug-in root). The names are the host's to decide, so the repository
// client is handed the rule by whoever builds it and keeps no copy of it.
#pragma once

class QString;

namespace ovrarepo {

// True when `name` may name a package folder of the host.
using PackageNameCheck = bool (*)(const QString& name);

} // namespace ovrarepo
