// Key material that wipes itself: the bytes are overwritten before their
// memory is released, on every way out of the owner's scope.
//
// The buffer is held unshared, so the wipe reaches the one copy made here. A
// QByteArray copied out of it (bytes() hands out a reference, not a copy) is
// the copier's to wipe. Thread contract: as a QByteArray; one owner.
#pragma once

#include "CatalogGlobal.h"

#include <QByteArray>

namespace ovra {

class OVRA_CATALOG_API SecretBytes {
public:
    SecretBytes() = default;
    // `size` zero bytes, to be filled through data().
    explicit SecretBytes(int size);
    ~SecretBytes() { wipe(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    // Holds `bytes` in place of what was held (which is wiped).
    void assign(QByteArray&& bytes);
    // Wipes and empties.
    void clear();
    // Overwrites every byte with zero in place; the size stays.
    void wipe();

    char* data() { return bytes_.data(); }
    int size() const { return bytes_.size(); }
    bool isEmpty() const { return bytes_.isEmpty(); }
    const QByteArray& bytes() const { return bytes_; }
    // For the cipher calls, which take the key by const reference.
    operator const QByteArray&() const { return bytes_; }

private:
    QByteArray bytes_;
};

} // namespace ovra

// Callers name these unqualified.
using ovra::SecretBytes;
