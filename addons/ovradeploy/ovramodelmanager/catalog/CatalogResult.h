// Result codes of catalogue loading.
#pragma once

namespace ovra {

enum class [[nodiscard]] CatalogResult : int {
    Ok = 1,          // read; may hold no entry at all
    BadContent = 2,  // decrypted text empty, not JSON, or its root not an object
    Unavailable = 3, // not initialised, config.json unreadable, no key, or decryption failed
};

} // namespace ovra

// Callers name these unqualified.
using ovra::CatalogResult;
