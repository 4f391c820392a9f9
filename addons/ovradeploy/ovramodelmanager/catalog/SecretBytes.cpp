#include "SecretBytes.h"

#include <openssl/crypto.h>

#include <utility>

namespace ovra {

SecretBytes::SecretBytes(int size)
    : bytes_(size, '\0')
{
}

void SecretBytes::assign(QByteArray&& bytes)
{
    wipe();
    bytes_ = std::move(bytes);
}

void SecretBytes::clear()
{
    wipe();
    bytes_.clear();
}

void SecretBytes::wipe()
{
    // OPENSSL_cleanse, because a plain memset before a free may be dropped by
    // the optimiser. data() does not copy an unshared buffer.
    if (!bytes_.isEmpty())
        OPENSSL_cleanse(bytes_.data(), static_cast<size_t>(bytes_.size()));
}

} // namespace ovra
