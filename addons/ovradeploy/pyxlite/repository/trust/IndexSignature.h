// The signature file beside index.json (index.json.sig) and the rule that
// decides whether an index is signed: the file holds one or more lines, each
// the Base64 of a raw 64-byte Ed25519 signature of the exact bytes of
// index.json, and the index is trusted when one line verifies with one of
// the configured keys. Several lines let a publisher sign with an old and a
// new key while clients move from one to the other.
//
// Lines that are not a signature are skipped (a later publisher may add
// other kinds); no more than kMaxLines lines are looked at, and the file is
// read only up to kMaxBytes. Plain static functions; any thread.
#pragma once

#include "RepositoryGlobal.h"

#include <QByteArray>
#include <QVector>

namespace ovrarepo {

class OVRAREPO_API IndexSignature {
public:
    static constexpr int kMaxLines = 16;
    static constexpr qint64 kMaxBytes = 4096;

    // The raw signatures the file's text holds, in order.
    [[nodiscard]] static QVector<QByteArray> parse(const QByteArray& text);
    // The file's text for `signatures` (raw), one line each.
    [[nodiscard]] static QByteArray toText(const QVector<QByteArray>& signatures);
    // The positions in `keys` (raw public keys) of the keys that signed
    // `index` by one of the lines of `text`; empty when none did.
    [[nodiscard]] static QVector<int> signers(const QByteArray& index, const QByteArray& text, const QVector<QByteArray>& keys);
};

} // namespace ovrarepo
