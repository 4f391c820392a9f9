/*
 * Decrypts first, then judges the plaintext in two steps: a look at its start, and a document
 * parse only when that look suspects another key.
 */
#include "CatalogCipher.h"

#include "CatalogResult.h"
#include "DecryptedText.h"
#include "ResourceCatalog.h"

#include "host/ZOpensslAesEncrypt.h"

#include <json/value.h>

#include <cstddef>

namespace ovra {

bool CatalogCipher::decryptBytes(const SecretBytes& key, const SecretBytes& iv, const QByteArray& cipher,
                                 QByteArray* plain)
{
    return ZOpensslAesEncrypt::aesOplDecryptCBCMode(key, iv, cipher, *plain);
}

CatalogCipher::Outcome CatalogCipher::decrypt(const SecretBytes& key, const SecretBytes& iv, const QByteArray& cipher,
                                              QByteArray* plain)
{
    if (!decryptBytes(key, iv, cipher, plain))
        return Outcome::NotDecryptable;
    // A wrong key can still yield valid padding by chance, so a successful decryption alone does
    // not prove the key.
    if (!DecryptedText::isFromAnotherKey(plain->constData(), static_cast<std::size_t>(plain->size())))
        return Outcome::Text;
    // Not text at its start: the key is wrong, unless it parses all the same.
    Json::Value root;
    // Only the parse result counts: root is dropped, and *plain keeps the decrypted bytes even for
    // AnotherKey.
    return ResourceCatalog::ReadDocument(plain->constData(), static_cast<std::size_t>(plain->size()), root) ==
                   CatalogResult::Ok
               ? Outcome::Text
               : Outcome::AnotherKey;
}

} // namespace ovra
