// Decrypting a catalogue (config.json: Base64 text of AES-256-CBC
// ciphertext) with the catalogue key, and telling what came out: the
// catalogue's text, or bytes from another key. The component and the tool
// both decrypt through here. Plain functions on values; any thread.
#pragma once

#include "CatalogGlobal.h"
#include "SecretBytes.h"

#include <QByteArray>

namespace ovra {

class OVRA_CATALOG_API CatalogCipher {
public:
    enum class Outcome {
        Text,           // *plain holds the catalogue's text
        NotDecryptable, // the bytes do not decrypt with the key (padding, Base64)
        AnotherKey,     // they decrypt, but to neither text nor a document that parses
    };

    // The decryption alone: false when `cipher` does not decrypt with the
    // key. *plain is then unspecified.
    [[nodiscard]] static bool decryptBytes(const SecretBytes& key, const SecretBytes& iv, const QByteArray& cipher,
                                           QByteArray* plain);

    // The decryption, and whether what came out is the catalogue's: bytes
    // that do not begin as text (DecryptedText) came from another key,
    // unless they parse all the same.
    [[nodiscard]] static Outcome decrypt(const SecretBytes& key, const SecretBytes& iv, const QByteArray& cipher,
                                         QByteArray* plain);
};

} // namespace ovra

// Callers name these unqualified.
using ovra::CatalogCipher;
