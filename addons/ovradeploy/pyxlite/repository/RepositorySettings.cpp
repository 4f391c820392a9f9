#include "RepositorySettings.h"

#include "Ed25519.h"

namespace ovrarepo {

bool RepositorySettings::isUsable() const
{
    const QString scheme = url.scheme();
    const bool schemeOk = (scheme == QLatin1String("file") && url.isLocalFile())
        || ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty());
    return url.isValid() && schemeOk && publicKey.size() == Ed25519::kPublicKeySize && isValidPackageName != nullptr;
}

} // namespace ovrarepo
