#include "host/ZOpensslAesEncrypt.h"

#include <openssl/evp.h>

#include <array>
#include <limits>
#include <memory>
#include <new>

namespace {

constexpr int kKeySize = 32;
constexpr int kIvSize = 16;
constexpr int kBlockSize = 16;
// Largest Base64 text we produce: far below the 2 GiB a QByteArray can hold,
// so the size arithmetic below never overflows an int.
constexpr qint64 kMaxTextSize = qint64(1) << 30;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct EncodeCtxFree {
    void operator()(EVP_ENCODE_CTX* ctx) const { EVP_ENCODE_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using EncodeCtx = std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxFree>;

const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

unsigned char* bytes(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}

bool validKeyAndIv(const QByteArray& key, const QByteArray& iv)
{
    return key.size() == kKeySize && iv.size() == kIvSize;
}

// Characters of Base64 text: the alphabet, '=' and white space. OpenSSL's
// decoder skips white space itself but stops silently at '-' (the start of a
// PEM trailer) and would then report success for a prefix, so anything
// outside this set is refused before it gets there.
constexpr std::array<bool, 256> makeBase64TextTable()
{
    std::array<bool, 256> table{};
    for (int c = 'A'; c <= 'Z'; ++c)
        table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        table[c] = true;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = true;
    for (unsigned char c : {'+', '/', '=', ' ', '\t', '\r', '\n'})
        table[c] = true;
    return table;
}

// A table: the check runs over every byte of the catalogue.
constexpr std::array<bool, 256> kBase64Text = makeBase64TextTable();

bool isBase64TextChar(unsigned char c) { return kBase64Text[c]; }

bool decodeBase64(const QByteArray& text, QByteArray& out)
{
    for (const char c : text) {
        if (!isBase64TextChar(static_cast<unsigned char>(c)))
            return false;
    }
    EncodeCtx ctx(EVP_ENCODE_CTX_new());
    if (!ctx)
        return false;
    EVP_DecodeInit(ctx.get());
    // Three bytes per four characters, plus one group in flight.
    out.resize((text.size() / 4 + 1) * 3);
    int written = 0;
    if (EVP_DecodeUpdate(ctx.get(), bytes(out), &written, bytes(text), text.size()) < 0)
        return false;
    int tail = 0;
    if (EVP_DecodeFinal(ctx.get(), bytes(out) + written, &tail) != 1)
        return false;
    out.resize(written + tail);
    return true;
}

QByteArray encodeBase64(const QByteArray& data)
{
    EncodeCtx ctx(EVP_ENCODE_CTX_new());
    if (!ctx)
        return {};
    EVP_EncodeInit(ctx.get());
    // Four characters per three bytes, one '\n' per 48 bytes (64 characters),
    // and the final line's '\n' and group.
    const qint64 size = (qint64(data.size()) / 3 + 2) * 4 + qint64(data.size()) / 48 + 2;
    QByteArray out(static_cast<int>(size), Qt::Uninitialized);
    int written = 0;
    if (EVP_EncodeUpdate(ctx.get(), bytes(out), &written, bytes(data), data.size()) != 1)
        return {};
    int tail = 0;
    EVP_EncodeFinal(ctx.get(), bytes(out) + written, &tail);
    out.resize(written + tail);
    return out;
}

// AES-256-CBC with PKCS#7 padding in the given direction (1 encrypts, 0
// decrypts). False on bad padding when decrypting.
bool runCipher(int encrypt, const QByteArray& key, const QByteArray& iv, const QByteArray& in, QByteArray& out)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv), encrypt) != 1)
        return false;
    out.resize(in.size() + kBlockSize);
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), bytes(out), &written, bytes(in), in.size()) != 1)
        return false;
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), bytes(out) + written, &tail) != 1)
        return false;
    out.resize(written + tail);
    return true;
}

} // namespace

// Inputs are read into locals before the output is written, so `plain` or
// `ciphertext` may be the same object as an input.

bool ZOpensslAesEncrypt::aesOplDecryptCBCMode(const QByteArray& key, const QByteArray& iv,
                                              const QByteArray& ciphertext, QByteArray& plain)
{
    try {
        QByteArray raw;
        QByteArray result;
        if (validKeyAndIv(key, iv) && decodeBase64(ciphertext, raw) && runCipher(0, key, iv, raw, result)) {
            plain = std::move(result);
            return true;
        }
    } catch (const std::bad_alloc&) {
    }
    plain.clear();
    return false;
}

bool ZOpensslAesEncrypt::aesOplEncryptCBCMode(const QByteArray& key, const QByteArray& iv,
                                              const QByteArray& plain, QByteArray& ciphertext)
{
    try {
        const qint64 padded = (qint64(plain.size()) / kBlockSize + 1) * kBlockSize;
        QByteArray raw;
        if (validKeyAndIv(key, iv) && padded / 3 * 4 + padded / 48 + 8 <= kMaxTextSize
            && runCipher(1, key, iv, plain, raw)) {
            QByteArray text = encodeBase64(raw);
            if (!text.isEmpty()) {
                ciphertext = std::move(text);
                return true;
            }
        }
    } catch (const std::bad_alloc&) {
    }
    ciphertext.clear();
    return false;
}
