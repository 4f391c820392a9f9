// Inference engines named by the catalogue, and the process-wide table from
// engine name to kind. The table is built during library load and only read
// afterwards, so it needs no lock.
#pragma once

#include "CatalogGlobal.h"

#include <cstdint>
#include <map>
#include <string>

namespace ovra {

enum class EngineKind : int32_t {
    Tflite = 0,
    Tnn = 1,
    Ncnn = 2,
    Openvino = 3,
};

// "tflite", "tnn", "ncnn", "openvino"; matched byte for byte.
extern OVRA_CATALOG_API const std::map<std::string, EngineKind> EngineKindByName;

// The kind for `name`; Tflite for any name outside the table, and then
// *known (when given) is false.
OVRA_CATALOG_API EngineKind engineKindFromName(const std::string& name, bool* known = nullptr);

// The table's name of `kind`.
OVRA_CATALOG_API const char* engineKindName(EngineKind kind);

} // namespace ovra

// Callers name these unqualified.
using ovra::EngineKind;
using ovra::EngineKindByName;
using ovra::engineKindFromName;
using ovra::engineKindName;
