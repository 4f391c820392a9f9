// One catalogue record: what a resource is made of. A plain value, copied out
// of the catalogue under its lock so that no reference escapes it.
#pragma once

#include "EngineKind.h"

#include <string>
#include <vector>

namespace ovra {

struct ResourceEntry {
    std::string name;                  // the resource name, equal to its key
    std::string runtimeConfig;         // run-configuration file in the configuration package
    EngineKind engine = EngineKind::Tflite;
    std::vector<std::string> packages; // plug-in packages, in catalogue order; never empty when stored
};

} // namespace ovra

// Callers name these unqualified.
using ovra::ResourceEntry;
