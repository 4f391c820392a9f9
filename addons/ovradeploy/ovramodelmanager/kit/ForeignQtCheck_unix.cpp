#include "ForeignQtCheck.h"

#include <cstring>

#include <link.h>

namespace ovrakit {
namespace {

int isQt6Core(struct dl_phdr_info* info, size_t, void*)
{
    // The file's name as it was loaded: a path, or the bare name a
    // dependency was found by. Either way its last part names the library
    // (libQt6Core.so.6, or a versioned file behind it).
    const char* name = info->dlpi_name;
    if (name == nullptr)
        return 0;
    const char* slash = std::strrchr(name, '/');
    const char* base = slash != nullptr ? slash + 1 : name;
    return std::strncmp(base, "libQt6Core.so", 13) == 0 ? 1 : 0;
}

} // namespace

bool ForeignQtCheck::qt6CoreLoaded()
{
    // Walks the loaded objects without loading or opening anything.
    return ::dl_iterate_phdr(isQt6Core, nullptr) != 0;
}

} // namespace ovrakit
