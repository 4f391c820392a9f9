// What the repository client needs to know: where the repository is, which
// key signs it, which package names the host accepts, and its time limits.
// pyxlite reads them from the host settings (hostRepositorySettings()); tests
// and tools may fill them in directly. Plain value; any thread.
#pragma once

#include "PackageNameCheck.h"
#include "RepositoryGlobal.h"

#include <QByteArray>
#include <QUrl>

namespace ovrarepo {

// Whether a fetch replaces an installed package by the index's version.
enum class UpdatePolicy : int {
    Latest = 0,        // always the index's version
    KeepInstalled = 1, // an installed package is served as it is; only missing ones are fetched
};

struct RepositorySettings {
    // The folder that holds index.json: file:///path or http(s)://host/path.
    QUrl url;
    // The raw 32-byte Ed25519 public key (the setting holds it in Base64).
    QByteArray publicKey;
    // The host's rule for package names (zpluginconfig::isValidPackageName).
    PackageNameCheck isValidPackageName = nullptr;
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
    // Smaller archives come over one connection (not a host setting).
    qint64 parallelMinBytes = 8 << 20;
    // Whether a download first checks that the archive and its files fit on
    // the plug-in root's file system (DiskSpace). Off only in tests of a
    // disk that fills while the bytes are written.
    bool checkFreeSpace = true;
    // What a fetch does with a package that is already installed.
    UpdatePolicy updatePolicy = UpdatePolicy::Latest;

    // url is file/http/https, the key has the right size and the name rule
    // is set.
    [[nodiscard]] OVRAREPO_API bool isUsable() const;
};

} // namespace ovrarepo
