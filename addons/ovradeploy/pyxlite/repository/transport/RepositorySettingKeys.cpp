/*
 * Builds the table that ties each [repository] key to a field of RepositorySettings, and holds the
 * parsers for values that need more than a plain text or integer. Four small builders each make
 * one kind of row, setting the member pointer or parser that kind uses. A bad URL, public key,
 * mirror or proxy makes the settings unusable, while an unknown word where fixed words are
 * expected leaves the default; either way `why` gets the reason. makeKeys() fixes the reading
 * order, and repositorySettingKeys() hands out the finished table.
 */
#include "RepositorySettingKeys.h"

#include "ProxyChoice.h"

#include <limits>

namespace ovrarepo {
namespace {

using Key = RepositorySettingKey;
using Parse = RepositorySettingKey::Parse;

// For 64-bit keys without a real maximum. It does not fit an int, so rows made by integer() need a
// bound of their own.
constexpr qint64 kNoLimit = std::numeric_limits<qint64>::max();

// The bounds are only recorded here; whoever walks the table has to apply them before storing. As
// the field is an int, max must fit one: the largest in use, 24 * 3600 * 1000, is 86400000.
Key integer(const char* key, const char* field, int RepositorySettings::*member, qint64 min, qint64 max, const char* what)
{
    Key k{key, field, Key::Kind::Integer, what};
    k.min = min;
    k.max = max;
    k.intField = member;
    return k;
}

// The qint64 twin of integer(). Both share one Kind, so a reader tells them apart by which member
// pointer is not null.
Key integer64(const char* key, const char* field, qint64 RepositorySettings::*member, qint64 min, qint64 max,
              const char* what)
{
    Key k{key, field, Key::Kind::Integer, what};
    k.min = min;
    k.max = max;
    k.int64Field = member;
    return k;
}

// Nothing is checked for a text row: a wrong file name shows up when RepositoryNetwork::create()
// reads the file.
Key text(const char* key, const char* field, QString RepositorySettings::*member, const char* what)
{
    Key k{key, field, Key::Kind::Text, what};
    k.textField = member;
    return k;
}

// The member pointers stay null because a parser may fill more than one field: the proxy row names
// proxyMode, but readProxy() passes proxyUrl to be filled as well.
Key parsed(const char* key, const char* field, Key::Parser parse, const char* what)
{
    Key k{key, field, Key::Kind::Parsed, what};
    k.parse = parse;
    return k;
}

// Each malformed key is named with its value (credentials left out) and why.
Parse readUrl(const QVariant& value, RepositorySettings* out, QString* why)
{
    const QString text = value.toString().trimmed();
    // The field is written before the checks, so it changes even when the value is unusable;
    // callers must go by the result. Strict mode rejects a malformed URL that Qt's tolerant mode
    // would try to mend.
    out->url = QUrl(text, QUrl::StrictMode);
    if (text.isEmpty())
        return Parse::Read;
    if (!RepositorySettings::isRepositoryUrl(out->url)) {
        *why = QStringLiteral("[repository] url=%1 is not a file:, http: or https: URL")
                   .arg(RepositorySettings::withoutCredentials(text));
        return Parse::Unusable;
    }
    // Tested separately because isRepositoryUrl() accepts a URL that carries a user name or
    // password.
    if (!out->url.userInfo().isEmpty()) {
        *why = QStringLiteral("[repository] url=%1 must not hold credentials; a private repository's token goes in "
                              "the file tokenFile names")
                   .arg(RepositorySettings::withoutCredentials(text));
        return Parse::Unusable;
    }
    return Parse::Read;
}

// A mistyped key must not pass unnoticed: it names which one.
Parse readPublicKeys(const QVariant& value, RepositorySettings* out, QString* why)
{
    const QString text = settingText(value).trimmed();
    // Having no key is no error yet: a host without a repository has none, and
    // RepositorySettings::access() refuses a url that comes without one.
    if (text.isEmpty())
        return Parse::Read;
    QString reason;
    if (RepositorySettings::parsePublicKeys(text, &out->publicKeys, &reason))
        return Parse::Read;
    *why = QStringLiteral("[repository] publicKey: %1").arg(reason);
    return Parse::Unusable;
}

// A mirror or proxy silently dropped would be worse than no repository.
Parse readMirrors(const QVariant& value, RepositorySettings* out, QString* why)
{
    QString reason;
    if (RepositorySettings::parseMirrors(settingText(value), &out->mirrors, &reason))
        return Parse::Read;
    *why = QStringLiteral("[repository] mirrors: %1").arg(reason);
    return Parse::Unusable;
}

// A proxy setting that cannot be read leaves no proxy from the environment
// either: nothing may go out past the proxy the host meant.
Parse readProxy(const QVariant& value, RepositorySettings* out, QString* why)
{
    QString reason;
    if (ProxyChoice::parseSetting(value.toString(), &out->proxyMode, &out->proxyUrl, &reason))
        return Parse::Read;
    // Set after the failed parse, so it replaces the Environment default and whatever mode the
    // parser may have left.
    out->proxyMode = ProxyChoice::Mode::None;
    *why = QStringLiteral("[repository] proxy=%1: %2")
               .arg(RepositorySettings::withoutCredentials(value.toString().trimmed()), reason);
    return Parse::Unusable;
}

// Writes the field only for the word that differs from the default; "latest", an empty value and
// an unknown word leave `out` as it came, so it must start with its defaults. Case counts:
// "Latest" is unknown and gives Defaulted. The readers for durableInstall, releaseUnpacked and
// onMetered work the same way.
Parse readUpdatePolicy(const QVariant& value, RepositorySettings* out, QString* why)
{
    const QString policy = value.toString().trimmed();
    if (policy == QLatin1String("keep-installed")) {
        out->updatePolicy = UpdatePolicy::KeepInstalled;
    } else if (!policy.isEmpty() && policy != QLatin1String("latest")) {
        *why = QStringLiteral("unknown [repository] updatePolicy \"%1\" - using latest").arg(policy);
        return Parse::Defaulted;
    }
    return Parse::Read;
}

// Only a throw-away root may do without: a power cut could leave its packages
// recorded as installed over empty files, so a typo keeps installs durable.
Parse readDurableInstall(const QVariant& value, RepositorySettings* out, QString* why)
{
    const QString durable = value.toString().trimmed();
    // Only the exact word turns durability off; "0", "no" or "False" give Defaulted and keep it.
    if (durable == QLatin1String("false")) {
        out->durability = Durability::Off;
    } else if (!durable.isEmpty() && durable != QLatin1String("true")) {
        *why = QStringLiteral("unknown [repository] durableInstall \"%1\" - installs stay durable").arg(durable);
        return Parse::Defaulted;
    }
    return Parse::Read;
}

// Giving the unpacked bytes back trades a resume by a later run for each
// byte reaching the disk once: a typo keeps the resume.
Parse readReleaseUnpacked(const QVariant& value, RepositorySettings* out, QString* why)
{
    const QString release = value.toString().trimmed();
    if (release == QLatin1String("true")) {
        out->releaseUnpacked = true;
    } else if (!release.isEmpty() && release != QLatin1String("false")) {
        *why = QStringLiteral("unknown [repository] releaseUnpacked \"%1\" - a download keeps what it unpacked").arg(release);
        return Parse::Defaulted;
    }
    return Parse::Read;
}

Parse readRolloutChannel(const QVariant& value, RepositorySettings* out, QString* why)
{
    const QString channel = value.toString().trimmed();
    // parseRolloutChannel() would reject an empty value, so that is passed over first and keeps
    // the default. Unlike the other word readers, this one also writes the field when the default
    // word "staged" is given.
    if (!channel.isEmpty() && !RepositorySettings::parseRolloutChannel(channel, &out->rolloutChannel)) {
        *why = QStringLiteral("unknown [repository] rolloutChannel \"%1\" - using staged").arg(channel);
        return Parse::Defaulted;
    }
    return Parse::Read;
}

Parse readOnMetered(const QVariant& value, RepositorySettings* out, QString* why)
{
    const QString policy = value.toString().trimmed();
    if (policy == QLatin1String("allow")) {
        out->onMetered = MeteredPolicy::Allow;
    } else if (!policy.isEmpty() && policy != QLatin1String("defer")) {
        *why = QStringLiteral("unknown [repository] onMetered \"%1\" - using defer").arg(policy);
        return Parse::Defaulted;
    }
    return Parse::Read;
}

// The first name in a row is what the host writes, the second the struct's member, and they can
// differ: retryAttempts fills maxAttempts. Moving a row can change which reason a host with
// several wrong settings gets to see.
std::vector<Key> makeKeys()
{
    using S = RepositorySettings;
    // retryAttempts starts at 1 because it counts the first request too. maxUnpackedBytes starts
    // at 0, so the field's negative "no host limit" lies outside the range a host may write.
    return {
        parsed("url", "url", readUrl, "the folder that holds index.json"),
        parsed("mirrors", "mirrors", readMirrors, "further base URLs with the same files"),
        parsed("publicKey", "publicKeys", readPublicKeys, "the Base64 Ed25519 keys an index may be signed with"),
        integer("indexMaxAge", "indexMaxAgeSeconds", &S::indexMaxAgeSeconds, 0, 7 * 24 * 3600,
                "seconds a fetched index is used before it is asked for again"),
        integer("connectTimeout", "connectTimeoutMs", &S::connectTimeoutMs, 1, 3600 * 1000,
                "ms to the first byte of an answer"),
        integer("stallTimeout", "stallTimeoutMs", &S::stallTimeoutMs, 1, 3600 * 1000,
                "ms a transfer may go without data"),
        integer64("minBytesPerSecond", "minBytesPerSecond", &S::minBytesPerSecond, 0, kNoLimit,
                  "the least rate a transfer must keep"),
        integer64("maxBytesPerSecond", "maxBytesPerSecond", &S::maxBytesPerSecond, 0, kNoLimit,
                  "the most bytes per second all transfers take together"),
        integer("lockTimeout", "lockTimeoutMs", &S::lockTimeoutMs, 1, 24 * 3600 * 1000,
                "ms a fetch waits while another process installs the package"),
        integer("retryAttempts", "maxAttempts", &S::maxAttempts, 1, 10, "requests in all for one file"),
        integer("retryDelay", "retryDelayMs", &S::retryDelayMs, 0, 60 * 1000, "ms before the second attempt"),
        integer("retryAfterCap", "retryAfterCapMs", &S::retryAfterCapMs, 0, 3600 * 1000,
                "the longest wait before another attempt"),
        integer64("maxUnpackedBytes", "maxUnpackedBytes", &S::maxUnpackedBytes, 0, kNoLimit,
                  "the most bytes one package may unpack to"),
        text("tokenFile", "tokenFile", &S::tokenFile, "the file holding a private repository's bearer token"),
        parsed("proxy", "proxyMode", readProxy, "none, or the proxy URL every request goes through"),
        text("proxyCredentialsFile", "proxyCredentialsFile", &S::proxyCredentialsFile,
             "the file holding the proxy's user:password"),
        text("caBundle", "caBundle", &S::caBundle, "certificate authorities trusted beside the system's"),
        integer("parallelConnections", "parallelConnections", &S::parallelConnections, 1, 16,
                "connections one large archive is fetched over"),
        integer("transferRetries", "transferRetries", &S::transferRetries, 0, 100,
                "times one fetch asks again after a transfer broke on the link"),
        integer("transferRetryDelay", "transferRetryDelayMs", &S::transferRetryDelayMs, 0, 60 * 1000,
                "ms before the first of those attempts"),
        integer("transferRetryCap", "transferRetryCapMs", &S::transferRetryCapMs, 0, 600 * 1000,
                "the longest of those waits"),
        parsed("updatePolicy", "updatePolicy", readUpdatePolicy, "latest or keep-installed"),
        parsed("rolloutChannel", "rolloutChannel", readRolloutChannel, "staged, stable or all: which staged releases to take"),
        parsed("onMetered", "onMetered", readOnMetered, "defer or allow: downloads on a metered network"),
        integer64("meteredMaxBytes", "meteredMaxBytes", &S::meteredMaxBytes, 0, kNoLimit,
                  "archives up to this size go ahead on a metered network"),
        integer("minBatteryPercent", "minBatteryPercent", &S::minBatteryPercent, 0, 100,
                "on battery below this percentage downloads are deferred"),
        parsed("durableInstall", "durability", readDurableInstall,
               "true: every install reaches the disk before its record; false for a throw-away root"),
        parsed("releaseUnpacked", "releaseUnpacked", readReleaseUnpacked,
               "true: unpacked bytes leave the partial download at once, so a later run fetches them again"),
    };
}

} // namespace

const std::vector<RepositorySettingKey>& repositorySettingKeys()
{
    // Built at the first call and shared by later ones; C++ guards the initialisation of a static
    // local, so threads may arrive together.
    static const std::vector<RepositorySettingKey> keys = makeKeys();
    return keys;
}

QString integerDefault(const RepositorySettingKey& key)
{
    // A fresh object supplies the values, so the struct's initialisers are the one place a default
    // is written: the lockTimeout row gives 15 * 60 * 1000 as "900000".
    const RepositorySettings defaults;
    if (key.intField)
        return QString::number(defaults.*key.intField);
    if (key.int64Field)
        return QString::number(defaults.*key.int64Field);
    return {};
}

QString settingText(const QVariant& value)
{
    // The list is joined again so that the parsers can split it themselves. Plain toString() on a
    // list of several entries gives an empty string, and the setting would look absent.
    return value.type() == QVariant::StringList ? value.toStringList().join(QLatin1Char(',')) : value.toString();
}

} // namespace ovrarepo
