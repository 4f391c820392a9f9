#include "EngineKind.h"

namespace ovra {

const std::map<std::string, EngineKind> EngineKindByName = {
    {"tflite", EngineKind::Tflite},
    {"tnn", EngineKind::Tnn},
    {"ncnn", EngineKind::Ncnn},
    {"openvino", EngineKind::Openvino},
};

EngineKind engineKindFromName(const std::string& name, bool* known)
{
    const auto it = EngineKindByName.find(name);
    if (known)
        *known = it != EngineKindByName.end();
    return it == EngineKindByName.end() ? EngineKind::Tflite : it->second;
}

const char* engineKindName(EngineKind kind)
{
    // Binding by reference matters: the returned pointer aims into the table's own string, so it
    // outlives this call.
    for (const auto& [name, k] : EngineKindByName) {
        if (k == kind)
            return name.c_str();
    }
    return "tflite";
}

} // namespace ovra
