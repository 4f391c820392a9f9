/*
 * Creates Ed25519 keys, signs and verifies messages through OpenSSL's EVP calls, and decodes the
 * Base64 form of keys and signatures. Private keys enter as PEM and are parsed anew by
 * readPrivate() in each call, while public keys leave through rawPublic(). OpenSSL objects sit in
 * Owned handles, so early returns need no cleanup code. Operations on private keys report a
 * KeyError, whereas verify() and decodeBase64() answer bad input with false or an empty array.
 */
#include "Ed25519.h"

#include "OwnedHandles.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace ovrarepo {
namespace {

using Pkey = Owned<EVP_PKEY>;

RepositoryResult keyError(const QString& why) { return RepositoryResult::failure(RepositoryError::KeyError, why); }

Pkey readPrivate(const QByteArray& pem)
{
    // The BIO reads straight from the bytes of pem without copying them, so pem must outlive it.
    Owned<BIO> bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    if (!bio)
        return nullptr;
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // The PEM reader accepts other key types too, such as RSA, so the type is checked here for
    // both callers.
    if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

// An empty array means failure; callers test for that rather than for an OpenSSL code.
QByteArray rawPublic(EVP_PKEY* key)
{
    QByteArray raw(Ed25519::kPublicKeySize, '\0');
    // len goes in as the room in the buffer and comes back as the bytes written.
    size_t len = static_cast<size_t>(raw.size());
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1
        || len != static_cast<size_t>(Ed25519::kPublicKeySize))
        return QByteArray();
    return raw;
}

} // namespace

RepositoryResult Ed25519::generate(QByteArray* privatePem, QByteArray* publicRaw)
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
        return keyError(QStringLiteral("Could not generate an Ed25519 key."));
    Owned<BIO> bio(BIO_new(BIO_s_secmem()));
    // The null cipher and passphrase arguments write the PEM unencrypted.
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return keyError(QStringLiteral("Could not encode the private key."));
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before bio is released.
    const long len = BIO_get_mem_data(bio.get(), &data);
    *privatePem = QByteArray(data, static_cast<int>(len));
    *publicRaw = rawPublic(key.get());
    if (publicRaw->isEmpty())
        return keyError(QStringLiteral("Could not read the public key."));
    return RepositoryResult::success();
}

RepositoryResult Ed25519::publicKeyOf(const QByteArray& privatePem, QByteArray* publicRaw)
{
    Pkey key = readPrivate(privatePem);
    if (!key)
        return keyError(QStringLiteral("The private key is not an Ed25519 key in PEM form."));
    *publicRaw = rawPublic(key.get());
    if (publicRaw->isEmpty())
        return keyError(QStringLiteral("Could not read the public key."));
    return RepositoryResult::success();
}

RepositoryResult Ed25519::sign(const QByteArray& privatePem, const QByteArray& message, QByteArray* signature)
{
    Pkey key = readPrivate(privatePem);
    if (!key)
        return keyError(QStringLiteral("The private key is not an Ed25519 key in PEM form."));
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    QByteArray sig(kSignatureSize, '\0');
    size_t len = static_cast<size_t>(sig.size());
    // The digest argument stays null because Ed25519 does its own hashing, and the message must go
    // in whole through the one-shot EVP_DigestSign. The order matters: ctx is tested before its
    // first use.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          static_cast<size_t>(message.size())) != 1
        || len != static_cast<size_t>(kSignatureSize))
        return keyError(QStringLiteral("Signing failed."));
    *signature = sig;
    return RepositoryResult::success();
}

bool Ed25519::verify(const QByteArray& publicRaw, const QByteArray& message, const QByteArray& signature)
{
    // The lengths are checked first, so input of another size never reaches OpenSSL.
    if (publicRaw.size() != kPublicKeySize || signature.size() != kSignatureSize)
        return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(publicRaw.constData()),
                                         static_cast<size_t>(publicRaw.size())));
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Only 1 means a match: 0 is a wrong signature and a negative value an error, so a plain truth
    // test would accept errors.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            static_cast<size_t>(message.size()))
        == 1;
}

QByteArray Ed25519::decodeBase64(const QByteArray& text, int expectedSize)
{
    const QByteArray trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QByteArray();
    // Without the abort option Qt skips illegal characters and decodes the rest. A 32-byte key
    // takes 44 characters with padding, a 64-byte signature 88.
    const auto decoded = QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != expectedSize)
        return QByteArray();
    return decoded.decoded;
}

} // namespace ovrarepo
