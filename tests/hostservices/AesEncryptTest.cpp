// ZOpensslAesEncrypt: AES-256-CBC with PKCS#7 padding in Base64 text form.
#include "host/ZOpensslAesEncrypt.h"

#include <QByteArray>
#include <QList>

#include <gtest/gtest.h>

namespace {

// Computed with the OpenSSL command line:
//   printf '%s' "$plain" | openssl enc -aes-256-cbc -K <key> -iv <iv> -base64
const QByteArray kKey = QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// CBC needs an IV of exactly one AES block, 16 bytes. The failure rows below cut this value to 15
// bytes or extend it to 17 to hit both sides of that limit.
const QByteArray kIv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
// The text is 72 bytes long, so PKCS#7 adds 8 to reach 80. Base64 turns 80 bytes into 108
// characters, which is why kCipher has lines of 64 and 44. Changing the text means recomputing
// kCipher and the cut positions in the bad-input rows.
const QByteArray kPlain = "The plug-in catalogue lists every package with its version and checksum.";
const QByteArray kCipher = "eL1ync66rAWwNa7JjvOMwj+BTflv0NJbJmLMXvulvohdrUVju4OwY56pcoeLrCEF\n"
                           "4g3FO0x0my4841rSCbaonqrgg0kHsufiOPW4HkbPJQU=\n";
// Empty input still gives a cipher: PKCS#7 always pads, here by a whole block, and 16 bytes make
// 24 Base64 characters plus the newline.
const QByteArray kEmptyCipher = "fpJI5dgpynWT8MVJ2y9bjA==\n";

// Because 131 is odd, the first 256 bytes are all different, so NUL and bytes above 0x7F occur in
// larger inputs. For n = 3 the bytes are 7, 138 and 13 (269 & 0xFF).
QByteArray patternBytes(int n)
{
    QByteArray out(n, '\0');
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return out;
}

TEST(AesEncryptTest, MatchesTheOpensslCommandLine)
{
    QByteArray cipher;
    ASSERT_TRUE(ZOpensslAesEncrypt::aesOplEncryptCBCMode(kKey, kIv, kPlain, cipher));
    EXPECT_EQ(cipher, kCipher);
    // cipher still holds the previous result, so this also checks that the output is replaced, not
    // appended to.
    ASSERT_TRUE(ZOpensslAesEncrypt::aesOplEncryptCBCMode(kKey, kIv, QByteArray(), cipher));
    EXPECT_EQ(cipher, kEmptyCipher);

    QByteArray plain = "stale";
    ASSERT_TRUE(ZOpensslAesEncrypt::aesOplDecryptCBCMode(kKey, kIv, kCipher, plain));
    EXPECT_EQ(plain, kPlain);
    // An empty result is a success here, so callers must go by the return value and not by
    // isEmpty(); a failed decrypt leaves plain empty as well.
    ASSERT_TRUE(ZOpensslAesEncrypt::aesOplDecryptCBCMode(kKey, kIv, kEmptyCipher, plain));
    EXPECT_TRUE(plain.isEmpty());
}

TEST(AesEncryptTest, RoundTripsAnySizeInLinesOf64Characters)
{
    // The sizes straddle block and line limits: 47 bytes pad to 48 and fill exactly one line of 64
    // characters, while 48 pad to 64 bytes, giving 88 characters on two lines.
    for (int size : {0, 1, 15, 16, 17, 47, 48, 49, 1000, 100000}) {
        SCOPED_TRACE(size);
        const QByteArray plain = patternBytes(size);
        QByteArray cipher;
        ASSERT_TRUE(ZOpensslAesEncrypt::aesOplEncryptCBCMode(kKey, kIv, plain, cipher));
        ASSERT_TRUE(cipher.endsWith('\n'));
        // Only the final newline is cut before splitting; left in place, it would add an empty
        // last element and fail the last-line check.
        const QList<QByteArray> lines = cipher.left(cipher.size() - 1).split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            if (i + 1 < lines.size())
                ASSERT_EQ(lines[i].size(), 64) << "line " << i;
            else
                ASSERT_TRUE(lines[i].size() > 0 && lines[i].size() <= 64) << "last line";
        }
        EXPECT_EQ(QByteArray::fromBase64(cipher), QByteArray::fromBase64(lines.join()));

        QByteArray back;
        ASSERT_TRUE(ZOpensslAesEncrypt::aesOplDecryptCBCMode(kKey, kIv, cipher, back));
        EXPECT_EQ(back, plain);
    }
}

// Input and output are the same object, so an implementation that cleared its output before
// reading the input would lose the data.
TEST(AesEncryptTest, OutputMayBeTheInputObject)
{
    QByteArray buffer = kPlain;
    ASSERT_TRUE(ZOpensslAesEncrypt::aesOplEncryptCBCMode(kKey, kIv, buffer, buffer));
    EXPECT_EQ(buffer, kCipher);
    ASSERT_TRUE(ZOpensslAesEncrypt::aesOplDecryptCBCMode(kKey, kIv, buffer, buffer));
    EXPECT_EQ(buffer, kPlain);
}

TEST(AesEncryptTest, AcceptsWhiteSpaceAndCrlfInTheBase64)
{
    QByteArray crlf = kCipher;
    crlf.replace("\n", "\r\n");
    QByteArray spaced = kCipher;
    spaced.replace("\n", "");
    // Position 10 falls inside a group of four characters, as does the second insert, which lands
    // at original offset 37 because three bytes were already added. White space must therefore be
    // skipped within groups, not just between lines.
    spaced.insert(10, "  \t").insert(40, "\r\n").prepend("\n ").append(" \n\n");
    QByteArray oneLine = kCipher;
    oneLine.replace("\n", "");
    for (const QByteArray& text : {crlf, spaced, oneLine}) {
        SCOPED_TRACE(text.toStdString());
        QByteArray plain;
        ASSERT_TRUE(ZOpensslAesEncrypt::aesOplDecryptCBCMode(kKey, kIv, text, plain));
        EXPECT_EQ(plain, kPlain);
    }
}

TEST(AesEncryptTest, DecryptFailsAndEmptiesPlainOnBadInput)
{
    const QByteArray raw = QByteArray::fromBase64(kCipher);
    // The truncation rows rely on five whole blocks: 77 bytes cut into the fifth, and 64 drop it
    // entirely.
    ASSERT_EQ(raw.size(), 80);
    QByteArray wrongKey = kKey;
    // One changed key byte garbles the decrypted last block. Random padding can happen to look
    // valid, but with fixed data the outcome is the same on every run.
    wrongKey[0] = 0;
    struct Row {
        const char* what;
        QByteArray key;
        QByteArray iv;
        QByteArray text;
    };
    // Cutting at 64 bytes leaves whole blocks, so only the padding check can object: the last
    // decrypted byte is then the 'c' of "checksum", 99, outside the valid range 1 to 16.
    const Row rows[] = {
        {"character outside Base64", kKey, kIv, QByteArray(kCipher).replace(5, 1, "!")},
        {"PEM-style dash mid-text", kKey, kIv, kCipher.left(64) + "-----END-----\n" + kCipher.mid(65)},
        // OpenSSL's decoder alone stops at '-' and reports the valid text before it.
        {"PEM-style trailer after valid text", kKey, kIv, kCipher + "-----END-----\n"},
        {"data after padding", kKey, kIv, kCipher.trimmed() + "QUJD"},
        {"length not a multiple of four", kKey, kIv, kCipher.trimmed().chopped(1)},
        {"non-ASCII byte", kKey, kIv, QByteArray(kCipher).insert(3, "\xC3\xA9")},
        {"NUL byte", kKey, kIv, QByteArray(kCipher).insert(3, QByteArray(1, '\0'))},
        {"empty text", kKey, kIv, QByteArray()},
        {"white space only", kKey, kIv, " \r\n\t"},
        {"key of 31 bytes", kKey.left(31), kIv, kCipher},
        {"key of 33 bytes", kKey + "x", kIv, kCipher},
        {"empty key", QByteArray(), kIv, kCipher},
        {"IV of 15 bytes", kKey, kIv.left(15), kCipher},
        {"IV of 17 bytes", kKey, kIv + "x", kCipher},
        {"wrong key: bad padding", wrongKey, kIv, kCipher},
        {"truncated inside a block", kKey, kIv, raw.left(77).toBase64()},
        {"truncated at a block boundary", kKey, kIv, raw.left(64).toBase64()},
        {"one byte short of a block", kKey, kIv, raw.left(15).toBase64()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Refilled for each row, so that an empty plain afterwards is the work of this call and
        // not left over from the row before.
        QByteArray plain = "stale contents";
        EXPECT_FALSE(ZOpensslAesEncrypt::aesOplDecryptCBCMode(row.key, row.iv, row.text, plain));
        EXPECT_TRUE(plain.isEmpty());
    }
}

TEST(AesEncryptTest, EncryptFailsAndEmptiesOutputOnBadKeyOrIv)
{
    struct Row {
        const char* what;
        QByteArray key;
        QByteArray iv;
    };
    // A 16-byte key would suit AES-128, yet it must be refused, since only AES-256 is offered.
    // kKey doubles as an IV of 32 bytes.
    const Row rows[] = {
        {"key of 16 bytes", kKey.left(16), kIv},
        {"key of 33 bytes", kKey + "x", kIv},
        {"IV of 0 bytes", kKey, QByteArray()},
        {"IV of 32 bytes", kKey, kKey},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QByteArray cipher = "stale";
        EXPECT_FALSE(ZOpensslAesEncrypt::aesOplEncryptCBCMode(row.key, row.iv, kPlain, cipher));
        EXPECT_TRUE(cipher.isEmpty());
    }
}

} // namespace
