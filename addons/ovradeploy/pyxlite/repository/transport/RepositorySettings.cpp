#include "RepositorySettings.h"

#include "Ed25519.h"

#include <QRegularExpression>
#include <QStringList>

namespace ovrarepo {

bool RepositorySettings::isRepositoryUrl(const QUrl& u)
{
    const QString scheme = u.scheme();
    const bool schemeOk = (scheme == QLatin1String("file") && u.isLocalFile())
        || ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !u.host().isEmpty());
    return u.isValid() && schemeOk;
}

bool RepositorySettings::parseMirrors(const QString& text, QVector<QUrl>* mirrors, QString* why)
{
    QVector<QUrl> out;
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

bool RepositorySettings::parsePublicKeys(const QString& text, QVector<QByteArray>* keys)
{
    QVector<QByteArray> out;
    const QStringList words = text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    if (words.isEmpty() || words.size() > kMaxPublicKeys)
        return false;
    for (const QString& word : words) {
        const QByteArray key = Ed25519::decodeBase64(word.toLatin1(), Ed25519::kPublicKeySize);
        if (key.isEmpty())
            return false;
        if (!out.contains(key))
            out.append(key);
    }
    *keys = out;
    return true;
}

} // namespace ovrarepo
