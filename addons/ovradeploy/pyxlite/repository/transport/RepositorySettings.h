// What the repository client needs to know: where the repository is, which
// key signs it, which package names the host accepts, and its time limits.
// pyxlite reads them from the host settings (hostRepositorySettings()); tests
// and tools may fill them in directly. Plain value; any thread.
#pragma once

#include "InstallSync.h"
#include "PackageNameCheck.h"
#include "ProxyChoice.h"
#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVector>

namespace ovrarepo {

// Whether a fetch replaces an installed package by the index's version.
enum class UpdatePolicy : int {
    Latest = 0,        // always the index's version
    KeepInstalled = 1, // an installed package is served as it is; only missing ones are fetched
};

// Which releases a machine takes when the index stages one (StagedRollout).
enum class RolloutChannel : int {
    Staged = 0, // a staged release when the machine's bucket is in its fraction
    Stable = 1, // never a staged release
    All = 2,    // every staged release that is not halted (testers)
};

// What a download does on a metered network (DownloadConditions).
enum class MeteredPolicy : int {
    Defer = 0, // fails at once, as deferred
    Allow = 1,
};

struct RepositorySettings {
    // The folder that holds index.json: file:///path or http(s)://host/path.
    QUrl url;
    // The raw 32-byte Ed25519 public keys an index may be signed with (the
    // setting holds them in Base64); one is enough, several let a publisher
    // move to a new key.
    QVector<QByteArray> publicKeys;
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
    // Further base URLs with the same files, tried in order after `url`
    // (MirrorSet says when).
    QVector<QUrl> mirrors;
    // A private repository: the file (owner-only) holding the bearer token
    // sent to the repository's own origins.
    QString tokenFile;
    // The proxy: from the environment, none, or the one of proxyUrl
    // (ProxyChoice); its credentials from an owner-only file.
    ProxyChoice::Mode proxyMode = ProxyChoice::Mode::Environment;
    QUrl proxyUrl;
    QString proxyCredentialsFile;
    // A PEM file of certificate authorities trusted beside the system's.
    QString caBundle;
    // Bytes per second all transfers of the process may take together (0:
    // no cap), and the least rate, over stallTimeoutMs, a transfer must keep
    // (0: only a transfer with no data at all stalls).
    qint64 maxBytesPerSecond = 0;
    qint64 minBytesPerSecond = 1024;
    // Why settings read from the host cannot be used (a malformed setting,
    // a settings file that is missing or not INI): a sentence that names the
    // key and its value as written (credentials left out), and the key alone
    // ("url", "publicKey", "mirrors", "proxy"; empty for the file itself).
    // access() answers with it. Empty when there is nothing.
    QString problem;
    QString problemKey;
    // A transfer of an archive that breaks (no connection, refused or
    // dropped, no answer, a stall) is asked again from the byte where it
    // stopped, up to transferRetries times in one fetch, after
    // transferRetryDelayMs doubled each time (jittered, at most
    // transferRetryCapMs); faults of connections that fail together count once.
    int transferRetries = 10;
    int transferRetryDelayMs = 1000;
    int transferRetryCapMs = 15000;
    // Connections one large archive is fetched over (Range requests).
    int parallelConnections = 4;
    // Once every range is handed out, a free connection takes over the second
    // half of the largest one still open when that half is at least this
    // long: the bytes the other connection has in flight past the cut are
    // read twice (not a host setting).
    qint64 takeOverMinBytes = 4 << 20;
    // Smaller archives come over one connection (not a host setting).
    qint64 parallelMinBytes = 8 << 20;
    // Whether a download first checks that the archive and its files fit on
    // the plug-in root's file system (DiskSpace). Off only in tests of a
    // disk that fills while the bytes are written.
    bool checkFreeSpace = true;
    // What a fetch does with a package that is already installed.
    UpdatePolicy updatePolicy = UpdatePolicy::Latest;
    // Which staged releases this machine takes.
    RolloutChannel rolloutChannel = RolloutChannel::Staged;
    // Download conditions, read from the system when an archive is about
    // to be asked for: a metered network defers it unless `onMetered` is
    // Allow or the archive is at most meteredMaxBytes (0: no such
    // exception); on battery below minBatteryPercent (0: never) defers it.
    MeteredPolicy onMetered = MeteredPolicy::Defer;
    qint64 meteredMaxBytes = 0;
    int minBatteryPercent = 20;
    // The conditions are not asked for at all (the tool's --force; not a
    // host setting).
    bool ignoreConditions = false;
    // How an install reaches the disk before its record says installed
    // (InstallSync): Auto, the default, is durable; Off only for a
    // throw-away root, whose packages a power cut may leave empty.
    Durability durability = Durability::Auto;
    // The bytes of a download that are unpacked are punched out of its
    // partial file at once (StreamingExtractor::Limits::releaseUnpacked):
    // each byte reaches the disk once and a many-GB package does not fill
    // the page cache with data never read again, but a download broken off
    // and taken up by a later run fetches those bytes again (the unpacker
    // cannot resume halfway). Off by default: a resume keeps all it had.
    bool releaseUnpacked = false;

    // url (and every mirror) is file/http/https, there is a key and every
    // key has the right size, and the name rule is set. (A source built from
    // usable settings with a problem answers every fetch with the problem.)
    [[nodiscard]] OVRAREPO_API bool isUsable() const;

    // Whether the repository may be asked at all: success, or
    // InvalidSettings with the reason (the problem read from the host, else
    // what url, keys, mirrors or the name rule lack). Every place that asks
    // a repository (package source, index query, export) asks this first, so
    // that no request leaves with settings that are not what the host wrote.
    [[nodiscard]] OVRAREPO_API RepositoryResult access() const;
    // Whether the settings name a repository at all (rightly or wrongly): a
    // host with none loads installed packages only, without a reason.
    [[nodiscard]] OVRAREPO_API bool isConfigured() const;
    // The reason of access() when nothing is configured.
    OVRAREPO_API static QString notConfiguredReason();

    // The most keys one setting may name.
    static constexpr int kMaxPublicKeys = 16;
    // Public keys as the setting writes them: Base64 of 32 bytes each,
    // separated by commas or white space, duplicates counted once. False
    // (and `keys` untouched) when any is not a key, when there is none or
    // more than kMaxPublicKeys: a mistyped key must not pass unnoticed.
    // `why`, when given, says which key is wrong ("the 3rd key ...").
    [[nodiscard]] OVRAREPO_API static bool parsePublicKeys(const QString& text, QVector<QByteArray>* keys,
                                                           QString* why = nullptr);
    // Repository base URLs (url, mirrors): file:// or http(s):// with a host.
    [[nodiscard]] OVRAREPO_API static bool isRepositoryUrl(const QUrl& url);
    // A URL as a message may show it: without its user name and password.
    OVRAREPO_API static QString withoutCredentials(const QString& text);
    // Mirror URLs separated by commas or white space; false with `why` for a
    // malformed one, or more than kMaxMirrors.
    static constexpr int kMaxMirrors = 16;
    [[nodiscard]] OVRAREPO_API static bool parseMirrors(const QString& text, QVector<QUrl>* mirrors, QString* why);
    // The rolloutChannel setting's words ("staged", "stable", "all", white
    // space around them ignored); false (and `out` untouched) for another.
    [[nodiscard]] OVRAREPO_API static bool parseRolloutChannel(const QString& text, RolloutChannel* out);
};

} // namespace ovrarepo
