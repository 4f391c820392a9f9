#include "EngineKind.h"

const std::map<std::string, EngineKind> EngineKindByName = {
    {"tflite", EngineKind::Tflite},
    {"tnn", EngineKind::Tnn},
    {"ncnn", EngineKind::Ncnn},
    {"openvino", EngineKind::Openvino},
};

EngineKind engineKindFromName(const std::string& name)
{
    const auto it = EngineKindByName.find(name);
    return it == EngineKindByName.end() ? EngineKind::Tflite : it->second;
}
