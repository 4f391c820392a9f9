// Ed25519 keys and signatures (OpenSSL EVP) for repository indexes.
//
// Public keys travel as Base64 of the raw 32 bytes, signatures as Base64 of
// the raw 64 bytes, private keys as PKCS#8 PEM. Nothing here prints or keeps
// a private key. Thread contract: any thread.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QByteArray>
#include <QString>

namespace ovrarepo {

class OVRAREPO_API Ed25519 {
public:
    static constexpr int kPublicKeySize = 32;
    static constexpr int kSignatureSize = 64;

    // A new key pair: the private key as PEM, the public key raw.
    static RepositoryResult generate(QByteArray* privatePem, QByteArray* publicRaw);
    // The raw public key that belongs to a PEM private key.
    static RepositoryResult publicKeyOf(const QByteArray& privatePem, QByteArray* publicRaw);
    // Signs `message`; the signature is raw (64 bytes).
    static RepositoryResult sign(const QByteArray& privatePem, const QByteArray& message, QByteArray* signature);
    // Whether `signature` (raw) is `message` signed by `publicRaw`.
    [[nodiscard]] static bool verify(const QByteArray& publicRaw, const QByteArray& message, const QByteArray& signature);

    // Strict Base64 decoding, surrounding white space allowed; empty on any
    // other character or on a wrong length.
    [[nodiscard]] static QByteArray decodeBase64(const QByteArray& text, int expectedSize);
};

} // namespace ovrarepo
