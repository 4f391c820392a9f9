// What decrypting a catalogue tells: its text, bytes that do not decrypt, or
// bytes from another key.
#include "catalog/CatalogCipher.h"

#include "host/ZOpensslAesEncrypt.h"

#include <gtest/gtest.h>

TEST(CatalogCipher, TellsTextFromBytesThatDoNotDecryptOrCameFromAnotherKey)
{
    SecretBytes key, iv, otherKey;
    key.assign(QByteArray(32, 'k'));
    iv.assign(QByteArray(16, 'i'));
    otherKey.assign(QByteArray(32, 'o'));
    struct Row {
        const char* name;
        QByteArray plain;              // encrypted with `key` unless `cipher` is given
        QByteArray cipher;
        bool withOtherKey;
        CatalogCipher::Outcome outcome;
    };
    const std::vector<Row> rows = {
        {"a document", R"({"face": {}})", {}, false, CatalogCipher::Outcome::Text},
        {"text that is no document", "not json", {}, false, CatalogCipher::Outcome::Text},
        {"binary from the right key", QByteArray("\x01\x02\x03garbage", 10), {}, false,
         CatalogCipher::Outcome::AnotherKey},
        {"not Base64 ciphertext", {}, "%%% not base64 %%%", false, CatalogCipher::Outcome::NotDecryptable},
        {"a catalogue of another key", R"({"face": {}})", {}, true, CatalogCipher::Outcome::NotDecryptable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QByteArray cipher = row.cipher;
        if (cipher.isEmpty()) {
            ASSERT_TRUE(ZOpensslAesEncrypt::aesOplEncryptCBCMode(key, iv, row.plain, cipher));
        }
        QByteArray plain;
        const CatalogCipher::Outcome got = CatalogCipher::decrypt(row.withOtherKey ? otherKey : key, iv, cipher, &plain);
        if (row.withOtherKey) {
            // A wrong key is refused by its padding, or (one time in 256)
            // hands over bytes that are not the catalogue's text.
            EXPECT_NE(got, CatalogCipher::Outcome::Text);
            continue;
        }
        EXPECT_EQ(got, row.outcome);
        if (got == CatalogCipher::Outcome::Text) {
            EXPECT_EQ(plain, row.plain);
        }
    }
}
