/*
 * Checks repository settings before a request may go out, and parses those written as lists or
 * words. The list parsers build their result in a local and store it at the end, so a failure
 * leaves the caller's value alone. isUsable() and access() test the same url, mirrors, keys and
 * name rule, the first as a yes or no, the second with a reason and with the host's recorded
 * problem put first; a rule changed in one needs the same change in the other.
 */
#include "RepositorySettings.h"

#include "Ed25519.h"

#include <QRegularExpression>
#include <QStringList>

namespace ovrarepo {
namespace {

// 1st, 2nd, 3rd, 4th ... 11th, 12th, 13th ... 21st.
QString ordinal(int n)
{
    const int lastTwo = n % 100;
    const int last = n % 10;
    const char* suffix = "th";
    // 11, 12 and 13 take "th" although they end in 1, 2 and 3. The last two digits decide, so 111
    // gives 111th while 21 gives 21st.
    if (lastTwo < 11 || lastTwo > 13)
        suffix = last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
    return QString::number(n) + QLatin1String(suffix);
}

} // namespace

// User info is not looked at here, so callers that forbid credentials test for it themselves, as
// parseMirrors() does. An empty URL is not valid and fails.
bool RepositorySettings::isRepositoryUrl(const QUrl& u)
{
    const QString scheme = u.scheme();
    const bool schemeOk = (scheme == QLatin1String("file") && u.isLocalFile())
        || ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !u.host().isEmpty());
    return u.isValid() && schemeOk;
}

bool RepositorySettings::parseRolloutChannel(const QString& text, RolloutChannel* out)
{
    const QString t = text.trimmed();
    if (t == QLatin1String("staged"))
        *out = RolloutChannel::Staged;
    else if (t == QLatin1String("stable"))
        *out = RolloutChannel::Stable;
    else if (t == QLatin1String("all"))
        *out = RolloutChannel::All;
    else
        return false;
    return true;
}

bool RepositorySettings::parseMirrors(const QString& text, QVector<QUrl>* mirrors, QString* why)
{
    QVector<QUrl> out;
    // A run of commas and white space is one separator, so "a, b" is two words. An empty setting
    // gives no words and succeeds with an empty mirror list.
    const QStringList words = text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    if (words.size() > kMaxMirrors) {
        *why = QStringLiteral("The mirrors setting names more than %1 mirrors.").arg(kMaxMirrors);
        return false;
    }
    for (const QString& word : words) {
        const QUrl u(word, QUrl::StrictMode);
        if (!isRepositoryUrl(u) || !u.userInfo().isEmpty()) {
            *why = QStringLiteral("The mirror \"%1\" is not a file:, http: or https: URL without credentials.").arg(word);
            return false;
        }
        out.append(u);
    }
    *mirrors = out;
    return true;
}

bool RepositorySettings::isUsable() const
{
    bool schemeOk = isRepositoryUrl(url);
    for (const QUrl& m : mirrors)
        schemeOk = schemeOk && isRepositoryUrl(m);
    bool keysOk = !publicKeys.isEmpty() && publicKeys.size() <= kMaxPublicKeys;
    for (const QByteArray& key : publicKeys)
        keysOk = keysOk && key.size() == Ed25519::kPublicKeySize;
    return schemeOk && keysOk && isValidPackageName != nullptr;
}

bool RepositorySettings::parsePublicKeys(const QString& text, QVector<QByteArray>* keys, QString* why)
{
    QString ignored;
    // When the caller passes no `why`, the reference binds to a local, so the reasons below can be
    // written without a null check.
    QString& reason = why != nullptr ? *why : ignored;
    QVector<QByteArray> out;
    const QStringList words = text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    if (words.isEmpty()) {
        reason = QStringLiteral("names no key");
        return false;
    }
    if (words.size() > kMaxPublicKeys) {
        reason = QStringLiteral("names %1 keys, more than %2").arg(words.size()).arg(kMaxPublicKeys);
        return false;
    }
    for (int i = 0; i < words.size(); ++i) {
        const QByteArray key = Ed25519::decodeBase64(words.at(i).toLatin1(), Ed25519::kPublicKeySize);
        if (key.isEmpty()) {
            reason = QStringLiteral("the %1 key is not %2 bytes of Base64").arg(ordinal(i + 1)).arg(Ed25519::kPublicKeySize);
            return false;
        }
        // Keys are compared as decoded bytes. The number in a reason counts words as written,
        // repeats included: in "A,A,x" a bad x is the 3rd key.
        if (!out.contains(key))
            out.append(key);
    }
    *keys = out;
    return true;
}

QString RepositorySettings::withoutCredentials(const QString& text)
{
    const QUrl u(text);
    if (u.isValid() && !u.userInfo().isEmpty())
        return u.toString(QUrl::RemoveUserInfo);
    // Not a URL Qt reads: whatever stands between "//" and an "@" goes.
    static const QRegularExpression userInfo(QStringLiteral("//[^/@]*@"));
    // For example "//me:pw@ho st", which Qt refuses for the space in the host, becomes "//ho st".
    QString out = text;
    return out.replace(userInfo, QStringLiteral("//"));
}

QString RepositorySettings::notConfiguredReason()
{
    return QStringLiteral("no package repository is configured (the host settings need [repository] url and publicKey)");
}

bool RepositorySettings::isConfigured() const
{
    // A publicKey setting that fails to parse leaves publicKeys empty, but the problem recorded
    // for it still marks the host as configured, so the fault is not taken for having no
    // repository.
    return !url.isEmpty() || !publicKeys.isEmpty() || !problem.isEmpty() || !mirrors.isEmpty();
}

RepositoryResult RepositorySettings::access() const
{
    const auto refuse = [](const QString& why) { return RepositoryResult::failure(RepositoryError::InvalidSettings, why); };
    // This comes first because a setting that failed to parse can leave its field at the default:
    // after a mistyped key the checks below would report publicKey as missing instead of naming
    // the wrong one.
    if (!problem.isEmpty())
        return refuse(problem);
    if (url.isEmpty() && publicKeys.isEmpty())
        return refuse(notConfiguredReason());
    if (!isRepositoryUrl(url))
        return refuse(QStringLiteral("[repository] url=%1 is not a file:, http: or https: URL")
                          .arg(url.isEmpty() ? QStringLiteral("(empty)") : withoutCredentials(url.toString())));
    for (const QUrl& m : mirrors) {
        if (!isRepositoryUrl(m))
            return refuse(QStringLiteral("[repository] mirrors: %1 is not a file:, http: or https: URL")
                              .arg(withoutCredentials(m.toString())));
    }
    if (publicKeys.isEmpty())
        return refuse(QStringLiteral("[repository] publicKey is missing: no index can be trusted without it"));
    if (publicKeys.size() > kMaxPublicKeys)
        return refuse(QStringLiteral("[repository] publicKey names %1 keys, more than %2").arg(publicKeys.size()).arg(kMaxPublicKeys));
    // parsePublicKeys() yields keys of the right size, but tests and tools may fill the struct
    // directly, so sizes are checked again.
    for (int i = 0; i < publicKeys.size(); ++i) {
        if (publicKeys.at(i).size() != Ed25519::kPublicKeySize)
            return refuse(QStringLiteral("[repository] publicKey: the %1 key is not %2 bytes")
                              .arg(ordinal(i + 1))
                              .arg(Ed25519::kPublicKeySize));
    }
    if (isValidPackageName == nullptr)
        return refuse(QStringLiteral("the repository settings have no package-name rule"));
    return RepositoryResult::success();
}

} // namespace ovrarepo
