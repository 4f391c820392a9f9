// Input bytes placed so that their end is the end of readable memory: the
// next page is inaccessible, so a parser that reads even one byte past the
// end faults there. Catches over-reads inside libraries that are not built
// with AddressSanitizer (jsoncpp, libarchive as packaged), which ASan itself
// cannot see.
//
// Thread contract: one thread; the bytes stay valid until the next place().
#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace ovrafuzz {

class GuardedBytes {
public:
    // Room for inputs up to `capacity` bytes; larger ones are copied into an
    // ordinary QByteArray (unguarded).
    explicit GuardedBytes(size_t capacity);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    // The input as a QByteArray over the guarded copy, without the
    // terminating NUL an ordinary QByteArray would carry.
    QByteArray place(const uint8_t* data, size_t size);

private:
    char* region_ = nullptr;
    size_t readable_ = 0; // bytes before the guard page
    size_t mapped_ = 0;
};

} // namespace ovrafuzz
