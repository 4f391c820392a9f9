// ovra_bench_catalog RESOURCES [FILE]: writes the generated catalogue
// document with RESOURCES resources (the decrypted form of config.json) to
// FILE, or to standard output.
#include "CatalogGenerator.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s RESOURCES [FILE]\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    const long resources = std::strtol(argv[1], &end, 10);
    if (!end || *end || resources < 0 || resources > 10000000) {
        std::fprintf(stderr, "RESOURCES must be a number from 0 to 10000000\n");
        return 2;
    }
    const std::string json = CatalogGenerator(int(resources)).json();
    if (argc == 2)
        return std::fwrite(json.data(), 1, json.size(), stdout) == json.size() ? 0 : 1;
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(json.data(), std::streamsize(json.size()));
    return out.good() ? 0 : 1;
}
