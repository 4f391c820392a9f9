/*
 * Computes SHA-256 digests piece by piece over one OpenSSL context, which the constructor makes
 * ready and finish readies again for the next input. Without a context, adding does nothing and
 * the digest comes out empty.
 */
#include "Sha256.h"

#include <QFile>

#include <openssl/evp.h>

namespace ovrarepo {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }

void Sha256::reset()
{
    if (ctx_ != nullptr)
        EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::add(const char* data, qint64 size)
{
    if (ctx_ != nullptr && size > 0)
        EVP_DigestUpdate(ctx_.get(), data, static_cast<size_t>(size));
}

QByteArray Sha256::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1)
        return QByteArray();
    // A finalised context takes no more data until it is initialised again.
    reset();
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(len));
}

QString Sha256::finishHex() { return QString::fromLatin1(finish().toHex()); }

QString Sha256::hexOf(const QByteArray& data)
{
    Sha256 h;
    h.add(data);
    return h.finishHex();
}

QString Sha256::hexOfFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    Sha256 h;
    QByteArray buf(1 << 20, '\0');
    for (;;) {
        const qint64 n = f.read(buf.data(), buf.size());
        // A read error discards the partial digest; an empty file still yields the digest of no
        // bytes.
        if (n < 0)
            return QString();
        if (n == 0)
            break;
        h.add(buf.constData(), n);
    }
    return h.finishHex();
}

} // namespace ovrarepo
