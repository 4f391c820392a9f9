// AES-256-CBC with PKCS#7 padding for the catalogue file.
//
// The text form of a ciphertext is Base64 (line breaks and other white space
// allowed). Outputs may be the same objects as inputs. Key material is never
// printed. Thread contract: stateless, any thread.
#pragma once

#include "pyxliteglobal.h"

#include <QByteArray>

class PYXLITE_API ZOpensslAesEncrypt {
public:
    // Decodes the Base64 `ciphertext` and decrypts it into `plain`. False (and
    // `plain` emptied) for a key that is not 32 bytes, an IV that is not 16,
    // bad Base64 (strict: only the alphabet, '=' padding and white space) or
    // bad padding.
    [[nodiscard]] static bool aesOplDecryptCBCMode(const QByteArray& key, const QByteArray& iv,
                                                   const QByteArray& ciphertext, QByteArray& plain);

    // Encrypts `plain` into Base64 text, 64 characters a line, each line ended
    // by '\n'. Same key and IV rules as decryption; `ciphertext` emptied on
    // failure.
    [[nodiscard]] static bool aesOplEncryptCBCMode(const QByteArray& key, const QByteArray& iv,
                                                   const QByteArray& plain, QByteArray& ciphertext);
};
