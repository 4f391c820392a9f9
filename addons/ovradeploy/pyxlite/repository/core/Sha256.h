// Incremental SHA-256 (OpenSSL EVP) for archives checked while they stream.
// Thread contract: one object per thread at a time.
#pragma once

#include "OwnedHandles.h"
#include "RepositoryGlobal.h"

#include <QByteArray>
#include <QString>

namespace ovrarepo {

class OVRAREPO_API Sha256 {
public:
    Sha256();

    // Starts over, forgetting what was added.
    void reset();
    void add(const char* data, qint64 size);
    void add(const QByteArray& data) { add(data.constData(), data.size()); }
    // Lower-case hex of everything added since the last reset; the object is
    // reset afterwards.
    [[nodiscard]] QString finishHex();
    // The same as the raw 32 bytes (empty when OpenSSL failed).
    [[nodiscard]] QByteArray finish();

    [[nodiscard]] static QString hexOf(const QByteArray& data);
    // Hex digest of a whole file; empty when it cannot be read.
    [[nodiscard]] static QString hexOfFile(const QString& path);

private:
    Owned<evp_md_ctx_st> ctx_; // null when OpenSSL had no memory
};

} // namespace ovrarepo
