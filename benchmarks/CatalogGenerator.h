// Makes catalogue documents (the decrypted form of config.json) of a chosen
// size for benchmarks and fixtures: deterministic, so that the same size
// always gives the same bytes, and shaped like a real deployment's catalogue
// (several platforms and architectures per resource, some "default" entries,
// packages shared between resources, all four engines).
//
// Plain value class; thread contract: any thread, one object per thread.
#pragma once

#include <string>
#include <vector>

class CatalogGenerator {
public:
    // A resource that the caller wants in the document with a known shape:
    // a tflite entry for windows/x86 with these packages.
    struct FixedResource {
        std::string name;
        std::string runtimeConfig;
        std::vector<std::string> packages;
    };

    explicit CatalogGenerator(int resources);

    // Adds a resource on top of the generated ones.
    void addFixed(const FixedResource& resource);

    // The document, as JSON text (no comments).
    std::string json() const;

    // The name of generated resource `i` (0 <= i < resources), which has a
    // windows/x86 entry.
    static std::string resourceName(int i);

private:
    int resources_;
    std::vector<FixedResource> fixed_;
};
