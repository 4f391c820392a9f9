/*
 * Reads and writes the text of signature lines and finds which keys signed an index. signers()
 * parses the text once, then tries each key against the parsed signatures, so its result ascends
 * by key position.
 */
#include "IndexSignature.h"

#include "Ed25519.h"

#include <QList>

namespace ovrarepo {

QVector<QByteArray> IndexSignature::parse(const QByteArray& text)
{
    QVector<QByteArray> out;
    const QList<QByteArray> lines = text.left(static_cast<int>(kMaxBytes)).split('\n');
    // The bound counts lines, not signatures: blank or skipped lines use it up too.
    for (int i = 0; i < lines.size() && i < kMaxLines; ++i) {
        const QByteArray sig = Ed25519::decodeBase64(lines.at(i), Ed25519::kSignatureSize);
        if (!sig.isEmpty())
            out.append(sig);
    }
    return out;
}

QByteArray IndexSignature::toText(const QVector<QByteArray>& signatures)
{
    QByteArray out;
    for (const QByteArray& sig : signatures)
        out += sig.toBase64() + '\n';
    return out;
}

QVector<int> IndexSignature::signers(const QByteArray& index, const QByteArray& text, const QVector<QByteArray>& keys)
{
    const QVector<QByteArray> signatures = parse(text);
    QVector<int> out;
    for (int k = 0; k < keys.size(); ++k) {
        for (const QByteArray& sig : signatures) {
            if (Ed25519::verify(keys.at(k), index, sig)) {
                out.append(k);
                // One match is enough, so a key is listed once even when two lines verify with it.
                break;
            }
        }
    }
    return out;
}

} // namespace ovrarepo
