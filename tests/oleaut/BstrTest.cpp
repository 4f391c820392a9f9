// SysAllocString / SysAllocStringLen / SysStringLen / SysFreeString.
#include "OleautTestUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

using namespace oleauttest;

namespace {

// Length prefix as a host reads it: the 32-bit byte count right before the characters.
std::uint32_t bytePrefix(BSTR s)
{
    std::uint32_t prefix;
    // Copied bytewise, which avoids reading the character buffer through a pointer to another
    // type.
    std::memcpy(&prefix, reinterpret_cast<const unsigned char*>(s) - 4, sizeof prefix);
    return prefix;
}

struct TextCase {
    const char* name;
    std::u16string text;
};

// Texts with a NUL inside are built with an explicit length, since a plain literal would end at
// the first NUL: "ab\0cd\0" counts 6 units.
const TextCase kTexts[] = {
    {"empty", u""},
    {"ascii", u"model-7b.q4"},
    {"latin and cjk", u"caf\u00e9 \u6a21\u578b"},
    {"surrogate pair", u"\U0001F600 ok"},
    {"embedded nul", std::u16string(u"ab\0cd\0", 6)},
    {"only nul", std::u16string(1, u'\0')},
};

// Checks length, prefix, content, terminator and alignment together. For "model-7b.q4" that means
// 11 units, a prefix of 22 and a zero at index 11. A null string ends the helper early, before
// anything is dereferenced.
void expectWellFormed(BSTR s, const std::u16string& expected)
{
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), expected.size());
    EXPECT_EQ(bytePrefix(s), expected.size() * sizeof(OLECHAR));
    EXPECT_EQ(toU16(s), expected);
    EXPECT_EQ(s[expected.size()], 0) << "missing NUL terminator";
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s) % 8, 0u) << "characters not 8-byte aligned";
}

} // namespace

TEST(Bstr, AllocStringLenCopiesEveryUnitAndTerminates)
{
    for (const auto& c : kTexts) {
        SCOPED_TRACE(c.name);
        auto source = units(c.text);
        UniqueBstr s(SysAllocStringLen(source.data(), UINT(source.size())));
        expectWellFormed(s.get(), c.text);
        // The string owns its copy.
        if (!source.empty()) {
            // Changes the source after the copy; a string that still pointed to it would now begin
            // with X.
            source[0] = u'X';
            EXPECT_EQ(toU16(s.get()), c.text);
        }
    }
}

TEST(Bstr, AllocStringStopsAtFirstNul)
{
    struct Case {
        const char* name;
        std::u16string input;
        std::u16string expected;
    };
    const Case cases[] = {
        {"empty", u"", u""},
        {"non-ascii", u"\u00fcber \U0001F600", u"\u00fcber \U0001F600"},
        {"embedded nul", std::u16string(u"ab\0cd", 5), u"ab"},
        {"leading nul", std::u16string(u"\0cd", 3), u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = units(c.input);
        // SysAllocString has no length argument and needs a terminator to stop at. For "ab\0cd" it
        // stops at the earlier NUL and yields 2 units.
        source.push_back(0);
        UniqueBstr s(SysAllocString(source.data()));
        expectWellFormed(s.get(), c.expected);
    }
}

TEST(Bstr, AllocStringLenTakesOnlyTheGivenPrefix)
{
    const auto source = units(u"abcdef");
    // The source has no NUL after "abc", so the terminator has to be added by the allocation.
    UniqueBstr s(SysAllocStringLen(source.data(), 3));
    expectWellFormed(s.get(), u"abc");
}

TEST(Bstr, AllocStringLenWithoutTextGivesZeroedString)
{
    // Null text with a length still allocates: 17 gives 17 zero units and a prefix of 34, and 0
    // gives an empty string, not null.
    for (UINT length : {0u, 1u, 17u}) {
        SCOPED_TRACE(length);
        UniqueBstr s(SysAllocStringLen(nullptr, length));
        expectWellFormed(s.get(), std::u16string(length, u'\0'));
    }
}

TEST(Bstr, NullStringIsEmptyAndFreeIsHarmless)
{
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(Bstr, LengthWhoseByteCountOverflowsIsRefused)
{
    // The characters are never read: the length alone is refused.
    const OLECHAR one[] = {u'a', 0};
    // Two bytes per unit make 0x80000000 units 2^32 bytes, one more than a 32-bit prefix can hold.
    // Wrapped, that would become 0, and 0x80000001 would become 2, giving a tiny block for a huge
    // length.
    for (UINT length : {0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(SysAllocStringLen(nullptr, length), nullptr);
        EXPECT_EQ(SysAllocStringLen(one, length), nullptr);
    }
}

TEST(Bstr, FreeGivesTheMemoryBack)
{
    // Skips before the counts are read, as comparing them would prove nothing without a live
    // counter.
    if (!heapCountIsLive())
        GTEST_SKIP() << "allocator keeps no usage count here; leak checkers cover this";
    // 16,384 units are 32 KiB, so 200 leaked rounds would add about 6 MiB, far above the 128 KiB
    // allowed below.
    constexpr UINT kUnits = 16 * 1024;
    constexpr int kRounds = 200;
    const auto before = *heapInUse();
    for (int i = 0; i < kRounds; ++i)
        SysFreeString(SysAllocStringLen(nullptr, kUnits));
    const auto after = *heapInUse();
    // A leak would hold kRounds * 32 KiB; allow a few blocks of allocator slack.
    EXPECT_LT(after, before + 4 * kUnits * sizeof(OLECHAR));
}
