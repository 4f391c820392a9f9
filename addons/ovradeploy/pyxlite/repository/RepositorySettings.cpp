/*
 * Decides whether settings can be used and turns the key setting's text into raw keys, both
 * holding to one count limit and key size.
 */
#include "RepositorySettings.h"

#include "Ed25519.h"

#include <QRegularExpression>
#include <QStringList>

namespace ovrarepo {

bool RepositorySettings::isUsable() const
{
    const QString scheme = url.scheme();
    const bool schemeOk = (scheme == QLatin1String("file") && url.isLocalFile())
        || ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty());
    bool keysOk = !publicKeys.isEmpty() && publicKeys.size() <= kMaxPublicKeys;
    for (const QByteArray& key : publicKeys)
        keysOk = keysOk && key.size() == Ed25519::kPublicKeySize;
    return url.isValid() && schemeOk && keysOk && isValidPackageName != nullptr;
}

bool RepositorySettings::parsePublicKeys(const QString& text, QVector<QByteArray>* keys)
{
    QVector<QByteArray> out;
    const QStringList words = text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    // Counted before duplicates are dropped: 17 copies of one key are refused.
    if (words.isEmpty() || words.size() > kMaxPublicKeys)
        return false;
    for (const QString& word : words) {
        const QByteArray key = Ed25519::decodeBase64(word.toLatin1(), Ed25519::kPublicKeySize);
        if (key.isEmpty())
            return false;
        // Collected in a local list, so that a bad later word leaves the caller's keys alone.
        if (!out.contains(key))
            out.append(key);
    }
    *keys = out;
    return true;
}

} // namespace ovrarepo
