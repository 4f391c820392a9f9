// The configuration package: the plug-in package that holds the encrypted
// catalogue (config.json) and the run-configuration files (runconfig/<file>).
// Its name is fixed; everything that finds, fetches or publishes it asks here.
#pragma once

namespace ovra {

inline constexpr char kConfigPackageName[] = "zwebaideployjson";

} // namespace ovra

// Callers name these unqualified.
using ovra::kConfigPackageName;
