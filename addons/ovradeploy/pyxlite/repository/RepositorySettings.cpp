#include "RepositorySettings.h"

#include "Ed25519.h"

#include "host/ZPluginsSettings.h"

#include <limits>

namespace ovrarepo {
namespace {

int readInt(const QSettings& s, const char* key, int fallback, int min, int max)
{
    bool ok = false;
    const int v = s.value(QLatin1String(key)).toInt(&ok);
    return ok && v >= min && v <= max ? v : fallback;
}

qint64 readInt64(const QSettings& s, const char* key, qint64 fallback, qint64 min, qint64 max)
{
    bool ok = false;
    const qint64 v = s.value(QLatin1String(key)).toLongLong(&ok);
    return ok && v >= min && v <= max ? v : fallback;
}

} // namespace

bool RepositorySettings::isUsable() const
{
    const QString scheme = url.scheme();
    const bool schemeOk = (scheme == QLatin1String("file") && url.isLocalFile())
        || ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty());
    return url.isValid() && schemeOk && publicKey.size() == Ed25519::kPublicKeySize;
}

RepositorySettings RepositorySettings::fromHostSettings()
{
    RepositorySettings out;
    zrt::ZPluginsSettings s(QSettings::UserScope);
    s.beginGroup(QStringLiteral("repository"));
    out.url = QUrl(s.value(QStringLiteral("url")).toString().trimmed(), QUrl::StrictMode);
    out.publicKey = Ed25519::decodeBase64(s.value(QStringLiteral("publicKey")).toString().toLatin1(), Ed25519::kPublicKeySize);
    out.indexMaxAgeSeconds = readInt(s, "indexMaxAge", out.indexMaxAgeSeconds, 0, 7 * 24 * 3600);
    out.connectTimeoutMs = readInt(s, "connectTimeout", out.connectTimeoutMs, 1, 3600 * 1000);
    out.stallTimeoutMs = readInt(s, "stallTimeout", out.stallTimeoutMs, 1, 3600 * 1000);
    out.lockTimeoutMs = readInt(s, "lockTimeout", out.lockTimeoutMs, 1, 24 * 3600 * 1000);
    out.maxAttempts = readInt(s, "retryAttempts", out.maxAttempts, 1, 10);
    out.retryDelayMs = readInt(s, "retryDelay", out.retryDelayMs, 0, 60 * 1000);
    out.retryAfterCapMs = readInt(s, "retryAfterCap", out.retryAfterCapMs, 0, 3600 * 1000);
    out.maxUnpackedBytes = readInt64(s, "maxUnpackedBytes", out.maxUnpackedBytes, 0, std::numeric_limits<qint64>::max());
    out.parallelConnections = readInt(s, "parallelConnections", out.parallelConnections, 1, 16);
    s.endGroup();
    return out;
}

} // namespace ovrarepo
