#include "DecryptedText.h"

#include <QTextCodec>

namespace ovra {

namespace {

constexpr int kUtf8Mib = 106;

} // namespace

bool DecryptedText::isFromAnotherKey(const char* data, std::size_t size)
{
    const int probe = static_cast<int>(size < kProbeBytes ? size : kProbeBytes);
    for (int i = 0; i < probe; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
            return true;
    }
    // The converter keeps an incomplete sequence at the end as pending, not
    // as invalid: the probe may cut a character in two.
    QTextCodec::ConverterState state;
    (void)QTextCodec::codecForMib(kUtf8Mib)->toUnicode(data, probe, &state);
    return state.invalidChars > 0;
}

} // namespace ovra
