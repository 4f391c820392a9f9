/*
 * Runs a table of byte strings through DecryptedText::isFromAnotherKey and compares each verdict
 * with the expected one, covering plain text, damaged text, seeded random bytes and the edge of
 * the probed range.
 */
#include "catalog/DecryptedText.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string randomBytes(std::size_t size, unsigned seed)
{
    // std::mt19937 gives the same sequence for the same seed on every platform, so the random rows
    // hold the same bytes in each run and their verdict cannot change by chance.
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen() & 0xFF);
    return out;
}

TEST(DecryptedTextTest, TextIsKeptAndRandomOrBinaryBytesAreTakenForAnotherKey)
{
    struct Row {
        const char* what;
        std::string bytes;
        bool anotherKey;
    };
    // A character of three bytes cut by the end of the probe.
    const std::string cut = std::string(DecryptedText::kProbeBytes - 1, ' ') + "\xE2\x82\xAC";
    // The 0x01 sits at offset kProbeBytes, the first byte past the probe, so it must not change
    // the verdict.
    const std::string lateControl = std::string(DecryptedText::kProbeBytes, ' ') + "\x01";
    // The NUL row passes its length of 3, because a std::string made from the bare literal would
    // end after the brace.
    const Row rows[] = {
        {"a catalogue", "{\n\t\"alpha\": {\"windows\": {}}\r\n}", false},
        {"after a UTF-8 mark", "\xEF\xBB\xBF{\"alpha\": {}}", false},
        {"text that is not JSON", "resources: none", false},
        {"nothing", "", false},
        {"non-ASCII UTF-8 text", "{\"mod\xC3\xA8le\": \"\xE2\x82\xAC\"}", false},
        {"a character cut by the end of the probe", cut, false},
        {"a control beyond the probe", lateControl, false},
        {"a C0 control", std::string("{\"a\x01\": 1}"), true},
        {"a NUL byte", std::string("{\0}", 3), true},
        {"DEL", "{\x7F}", true},
        {"a byte that is not UTF-8", "{\"caf\xE9\": 1}", true},
        {"an overlong encoding", "{\"\xC0\xAF\": 1}", true},
        {"random bytes, 15 of them", randomBytes(15, 1), true},
        {"random bytes, 64 of them", randomBytes(64, 2), true},
        {"random bytes, 4096 of them", randomBytes(4096, 3), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(DecryptedText::isFromAnotherKey(row.bytes.data(), row.bytes.size()), row.anotherKey);
    }
}

} // namespace
