// The configuration package: the plug-in package that holds the encrypted
// catalogue (config.json) and the run-configuration files (runconfig/<file>).
// Its name is fixed; everything that finds, fetches or publishes it asks here.
#pragma once

inline constexpr char kConfigPackageName[] = "zwebaideployjson";
