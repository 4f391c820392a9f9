// What the bytes that came out of the catalogue's decryption say about the
// key. The cipher has no integrity check: a wrong key is refused only by its
// padding, and about one wrong key in 256 leaves valid padding and hands
// over random bytes. A catalogue is JSON text, so bytes that do not begin as
// text came from another key, not from a bad document; the component's log
// and the tool's reports word the failure after this. It is asked only once
// a parse has failed, so it never refuses a document that parses.
// Plain functions on values; any thread.
#pragma once

#include "CatalogGlobal.h"

#include <cstddef>

namespace ovra {

class OVRA_CATALOG_API DecryptedText {
public:
    // How many leading bytes are looked at: enough that random bytes pass
    // as text with a negligible chance, few enough to be copied aside
    // before the parse consumes the text.
    static constexpr std::size_t kProbeBytes = 64;

    // True when the first kProbeBytes of `data` are not UTF-8 text (a C0
    // control other than tab, line feed and carriage return, DEL, or a byte
    // sequence that is not UTF-8). A sequence cut by the end of the probe
    // counts as text. Empty input is text.
    [[nodiscard]] static bool isFromAnotherKey(const char* data, std::size_t size);
};

} // namespace ovra

// Callers name these unqualified.
using ovra::DecryptedText;
