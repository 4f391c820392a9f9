/*
 * Builds the catalogue text by plain string concatenation, with no JSON library. json() writes the
 * fixed resources first, then the generated ones, and derives engine, packages and platforms from
 * the index alone. Each resource nests platform, architecture and entry, so the braces opened in
 * one step are closed by a later one.
 */
#include "CatalogGenerator.h"

#include <cstdio>

namespace {

const char* const kEngines[] = {"tflite", "tnn", "ncnn", "openvino"};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string packageName(int i)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "pkg%05d", i);
    return buffer;
}

// A package that the resources of one group of 16 share.
std::string runtimeName(int group, int part)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "runtime%04d.%d", group, part);
    return buffer;
}

std::string entry(const char* engine, const std::string& runtimeConfig, const std::vector<std::string>& packages)
{
    std::string out = "{\"engine\": " + quoted(engine) + ", \"runtimeconfig\": " + quoted(runtimeConfig) +
                      ", \"resource\": [";
    for (size_t i = 0; i < packages.size(); ++i) {
        if (i)
            out += ", ";
        out += quoted(packages[i]);
    }
    return out + "]}";
}

} // namespace

// A negative count becomes 0, which leaves only the fixed resources in the document.
CatalogGenerator::CatalogGenerator(int resources)
    : resources_(resources < 0 ? 0 : resources)
{
}

void CatalogGenerator::addFixed(const FixedResource& resource) { fixed_.push_back(resource); }

std::string CatalogGenerator::resourceName(int i)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "model.%05d", i);
    return buffer;
}

std::string CatalogGenerator::json() const
{
    std::string out = "{\n";
    bool first = true;
    // Both loops share this, so the comma is right even without fixed resources. It leaves the
    // resource's brace open for the caller to close.
    auto open = [&](const std::string& name) {
        out += first ? "  " : ",\n  ";
        first = false;
        out += quoted(name) + ": {";
    };
    for (const FixedResource& r : fixed_) {
        open(r.name);
        out += "\"windows\": {\"x86\": " + entry("tflite", r.runtimeConfig, r.packages) + "}}";
    }
    for (int i = 0; i < resources_; ++i) {
        const std::string name = resourceName(i);
        const char* engine = kEngines[i % 4];
        // One to four packages, some shared with neighbouring resources, as
        // common runtimes are.
        std::vector<std::string> packages{packageName(i)};
        // Cycles through 1, 4, 3, 2 for i = 0 to 3.
        const int count = 1 + (i * 7) % 4;
        // Starts at 1 because the resource's own package is already in: i = 17 adds runtime0001.1
        // to runtime0001.3.
        for (int p = 1; p < count; ++p)
            packages.push_back(runtimeName(i / 16, p));
        const std::string config = name + ".json";
        open(name);
        out += "\"windows\": {\"x86\": " + entry(engine, config, packages);
        if (i % 3 == 0)
            out += ", \"x64\": " + entry(engine, config, packages);
        if (i % 4 == 3) // openvino resources carry their fallback
            out += ", \"default\": " + entry("tflite", name + ".cpu.json", {packageName(i) + "cpu"});
        out += "}";
        // Even indices only, so linux entries use just tflite and ncnn.
        if (i % 2 == 0)
            out += ", \"linux\": {\"x64\": " + entry(engine, config, packages) + "}";
        out += "}";
    }
    return out + "\n}\n";
}
