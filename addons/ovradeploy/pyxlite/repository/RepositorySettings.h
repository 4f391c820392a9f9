// What the repository client needs to know: where the repository is, which
// key signs it, and its time limits. Read from the host settings (user
// scope, group "repository") or filled in directly. Plain value; reading the
// host settings follows ZPluginsSettings' contract (one object per thread).
#pragma once

#include <QByteArray>
#include <QUrl>

namespace ovrarepo {

struct RepositorySettings {
    // The folder that holds index.json: file:///path or http(s)://host/path.
    QUrl url;
    // The raw 32-byte Ed25519 public key (the setting holds it in Base64).
    QByteArray publicKey;
    // How long a fetched index is used before it is asked for again.
    int indexMaxAgeSeconds = 60;
    // Time to the first response byte, and the longest pause in a transfer.
    int connectTimeoutMs = 10000;
    int stallTimeoutMs = 30000;
    // How long a fetch waits for another process that installs the package.
    int lockTimeoutMs = 15 * 60 * 1000;
    int maxRedirects = 5;
    // HTTP 429, 500, 502, 503 and 504 are asked again, up to maxAttempts
    // requests in all: after retryDelayMs, doubled each time, or after the
    // server's Retry-After, never longer than retryAfterCapMs.
    int maxAttempts = 3;
    int retryDelayMs = 1000;
    int retryAfterCapMs = 5000;
    // The most bytes one package may unpack to, whatever its index says
    // (< 0: no host limit beyond the index's unpackedSize).
    qint64 maxUnpackedBytes = 256LL << 30;
    // Connections one large archive is fetched over (Range requests).
    int parallelConnections = 4;

    // url is file/http/https and the key has the right size.
    [[nodiscard]] bool isUsable() const;

    // The host settings; isUsable() is false when they name no repository or
    // name it wrongly.
    [[nodiscard]] static RepositorySettings fromHostSettings();
};

} // namespace ovrarepo
