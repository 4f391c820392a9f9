// SafeArrayCreate / PutElement / GetElement / GetLBound / GetUBound / Destroy
// for one-dimensional arrays of BSTR.
#include "OleautTestUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace oleauttest;

namespace {

constexpr LONG kMin = std::numeric_limits<LONG>::min();
constexpr LONG kMax = std::numeric_limits<LONG>::max();

// Lower bound first, then count, the reverse of the SAFEARRAYBOUND initialiser. A refused creation
// comes back as an empty UniqueArray, which tests compare with nullptr.
UniqueArray makeArray(LONG lower, ULONG count)
{
    SAFEARRAYBOUND bound{count, lower};
    return UniqueArray(SafeArrayCreate(VT_BSTR, 1, &bound));
}

// A value no call should leave in an output it was not meant to write.
BSTR sentinel()
{
    // Static, so each call returns the same address and a pointer comparison recognises it. It was
    // not allocated as a BSTR and must not reach SysFreeString.
    static OLECHAR marker[] = {u'!', 0};
    return marker;
}

// A null value can mean a stored null or an output left untouched; hr tells them apart.
struct ReadResult {
    HRESULT hr;
    UniqueBstr value;
};

// Reads one element with the marker preset in the output. If the marker is still there it is
// dropped rather than wrapped, because UniqueBstr would free it; anything else is the caller's own
// copy and gets an owner.
ReadResult readElement(SAFEARRAY* array, LONG index)
{
    BSTR out = sentinel();
    const HRESULT hr = SafeArrayGetElement(array, &index, &out);
    if (out == sentinel())
        return {hr, nullptr};
    return {hr, UniqueBstr(out)};
}

} // namespace

TEST(SafeArray, CreateRefusesWhatItCannotHold)
{
    // Two valid bounds, so the two-dimension case is refused for its dimension count and not for a
    // bad or missing bound.
    SAFEARRAYBOUND two[2] = {{3, 0}, {3, 0}};
    struct Case {
        const char* name;
        VARTYPE vt;
        UINT dims;
        SAFEARRAYBOUND* bounds;
    };
    const Case cases[] = {
        {"empty type", 0, 1, two},
        {"int32", 3, 1, two},
        {"variant", 12, 1, two},
        {"zero dims", VT_BSTR, 0, two},
        {"two dims", VT_BSTR, 2, two},
        {"null bounds", VT_BSTR, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueArray array(SafeArrayCreate(c.vt, c.dims, c.bounds));
        EXPECT_EQ(array, nullptr);
    }
}

// The upper bound is lower + count - 1 and has to be representable as a LONG, for an empty array
// too.
TEST(SafeArray, CreateRefusesBoundsWhoseUpperEndIsNotALong)
{
    struct Case {
        LONG lower;
        ULONG count;
    };
    const Case cases[] = {
        {kMax, 2},        // upper would be kMax + 1
        {kMin, 0},        // empty: upper would be kMin - 1
        {1, 0xFFFFFFFFu}, // upper would be 2^32 - 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "lower " << c.lower << " count " << c.count);
        EXPECT_EQ(makeArray(c.lower, c.count), nullptr);
    }
}

TEST(SafeArray, CreateDescribesAnArrayOfNullStrings)
{
    struct Case {
        LONG lower;
        ULONG count;
    };
    // The last three rows touch the limits: kMax with 1 element and kMax - 2 with 3 both end
    // exactly at kMax, and kMin with 2 starts at the lowest index.
    const Case cases[] = {{0, 3}, {-5, 4}, {1, 1}, {kMax, 1}, {kMin, 2}, {kMax - 2, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "lower " << c.lower << " count " << c.count);
        auto array = makeArray(c.lower, c.count);
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(array->cDims, 1);
        EXPECT_NE(array->fFeatures & FADF_BSTR, 0);
        EXPECT_EQ(array->cbElements, sizeof(BSTR));
        EXPECT_EQ(array->cLocks, 0u);
        ASSERT_NE(array->pvData, nullptr);

        LONG lbound = 0, ubound = 0;
        EXPECT_EQ(SafeArrayGetLBound(array.get(), 1, &lbound), S_OK);
        EXPECT_EQ(SafeArrayGetUBound(array.get(), 1, &ubound), S_OK);
        EXPECT_EQ(lbound, c.lower);
        // Worked out in 64 bits, since for lower kMax and count 1 the sum before the subtraction
        // is already kMax + 1.
        EXPECT_EQ(std::int64_t(ubound), std::int64_t(c.lower) + c.count - 1);

        // The counter is 64 bits wide because ubound can be kMax: a LONG could not step past it to
        // end the loop.
        for (std::int64_t i = lbound; i <= ubound; ++i) {
            auto r = readElement(array.get(), LONG(i));
            EXPECT_EQ(r.hr, S_OK);
            EXPECT_EQ(r.value, nullptr) << "element " << i << " not null";
        }
    }
}

TEST(SafeArray, EmptyArrayHasUpperBoundBelowLowerAndNoElements)
{
    auto array = makeArray(4, 0);
    ASSERT_NE(array, nullptr);
    LONG ubound = 0;
    EXPECT_EQ(SafeArrayGetUBound(array.get(), 1, &ubound), S_OK);
    // 4 + 0 - 1: one below the lower bound is how an empty array reports itself.
    EXPECT_EQ(ubound, 3);
    LONG index = 4;
    auto value = makeBstr(u"x");
    EXPECT_EQ(SafeArrayPutElement(array.get(), &index, value.get()), DISP_E_BADINDEX);
    EXPECT_EQ(readElement(array.get(), 4).hr, DISP_E_BADINDEX);
    // release() gives up ownership first, so the wrapper does not destroy the array a second time.
    EXPECT_EQ(SafeArrayDestroy(array.release()), S_OK);
}

TEST(SafeArray, ElementsRoundTripAsIndependentCopies)
{
    struct Case {
        const char* name;
        LONG index;
        std::u16string text;
    };
    // The four indexes fill the array from -2 to 1. The second text holds a surrogate pair, two
    // units for one character, and the third passes its length of 4 explicitly, because building
    // it from the literal alone would stop at the first NUL.
    const Case cases[] = {
        {"ascii", -2, u"llama"},
        {"non-ascii", -1, u"\u00e9t\u00e9 \u6a21\u578b \U0001F600"},
        {"embedded nul", 0, std::u16string(u"a\0b\0", 4)},
        {"empty", 1, u""},
    };
    auto array = makeArray(-2, 4);
    ASSERT_NE(array, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = makeBstr(c.text);
        LONG index = c.index;
        ASSERT_EQ(SafeArrayPutElement(array.get(), &index, value.get()), S_OK);
        // The array keeps its own copy; the caller's string may go.
        value.reset();
    }
    // A separate loop after all the puts, so a put that disturbed a neighbouring element would
    // show here. Each element is read twice to compare the pointers of the two results.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = readElement(array.get(), c.index);
        auto second = readElement(array.get(), c.index);
        ASSERT_EQ(first.hr, S_OK);
        ASSERT_EQ(second.hr, S_OK);
        ASSERT_NE(first.value, nullptr);
        EXPECT_EQ(toU16(first.value.get()), c.text);
        EXPECT_EQ(first.value.get()[c.text.size()], 0);
        EXPECT_NE(first.value.get(), second.value.get()) << "reads share one string";
        // pvData is indexed from 0, so the lower bound of -2 is taken off: index -2 is slot 0 and
        // index 1 is slot 3.
        EXPECT_NE(first.value.get(), static_cast<BSTR*>(array->pvData)[c.index + 2])
            << "read handed out the element itself";
    }
}

TEST(SafeArray, PuttingANullStringStoresNull)
{
    auto array = makeArray(0, 1);
    ASSERT_NE(array, nullptr);
    LONG index = 0;
    // A string goes in first; a new array already holds nulls, so storing null there would prove
    // nothing.
    auto value = makeBstr(u"replaced");
    ASSERT_EQ(SafeArrayPutElement(array.get(), &index, value.get()), S_OK);
    ASSERT_EQ(SafeArrayPutElement(array.get(), &index, nullptr), S_OK);
    auto r = readElement(array.get(), 0);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.value, nullptr);
}

// Each row makes a new array, puts and reads at the same index and expects the same result from
// both. With lower -2 and count 4 the valid indexes are -2 to 1, so -3 and 2 are the nearest
// refusals. With lower kMax - 1 and count 2, lower + count wraps to kMin, and a comparison against
// that end would wrongly refuse kMax.
TEST(SafeArray, IndexOutsideTheBoundsIsRefusedAndChangesNothing)
{
    struct Case {
        LONG lower;
        ULONG count;
        LONG index;
        HRESULT expected;
    };
    const Case cases[] = {
        {-2, 4, -3, DISP_E_BADINDEX},
        {-2, 4, -2, S_OK},
        {-2, 4, 1, S_OK},
        {-2, 4, 2, DISP_E_BADINDEX},
        {-2, 4, kMax, DISP_E_BADINDEX},
        {-2, 4, kMin, DISP_E_BADINDEX},
        // Bounds at the ends of LONG, where lower + count wraps in 32 bits.
        {kMax - 1, 2, kMax, S_OK},
        {kMax - 1, 2, kMax - 2, DISP_E_BADINDEX},
        {kMax - 1, 2, kMin, DISP_E_BADINDEX},
        {kMin, 2, kMin, S_OK},
        {kMin, 2, kMin + 2, DISP_E_BADINDEX},
        {kMin, 2, kMax, DISP_E_BADINDEX},
        {0, 3, -1, DISP_E_BADINDEX},
        {0, 3, 3, DISP_E_BADINDEX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "lower " << c.lower << " count " << c.count << " index " << c.index);
        auto array = makeArray(c.lower, c.count);
        ASSERT_NE(array, nullptr);
        auto value = makeBstr(u"v");
        LONG index = c.index;
        EXPECT_EQ(SafeArrayPutElement(array.get(), &index, value.get()), c.expected);
        auto r = readElement(array.get(), c.index);
        EXPECT_EQ(r.hr, c.expected);
        if (c.expected == S_OK) {
            ASSERT_NE(r.value, nullptr);
            EXPECT_EQ(toU16(r.value.get()), u"v");
        } else {
            EXPECT_EQ(r.value, nullptr) << "failed read wrote its output";
            // A refused index cannot be read through the API, so the slots are inspected directly;
            // all must still hold the null from creation.
            const auto* data = static_cast<BSTR*>(array->pvData);
            for (ULONG i = 0; i < c.count; ++i)
                EXPECT_EQ(data[i], nullptr) << "refused put changed element " << i;
        }
    }
}

TEST(SafeArray, NullArgumentsAreInvalid)
{
    auto array = makeArray(0, 2);
    ASSERT_NE(array, nullptr);
    auto value = makeBstr(u"v");
    LONG index = 0;
    BSTR out = sentinel();
    LONG bound = 0;

    // A descriptor this library did not fill in for strings.
    SAFEARRAY foreign{};
    // One dimension with indexes 0 and 1, so index 0 is in range and a bounds check alone would
    // let the calls through. What is left to refuse it by is the missing FADF_BSTR flag and the
    // element size of 4.
    foreign.cDims = 1;
    foreign.cbElements = 4;
    foreign.rgsabound[0] = {2, 0};
    BSTR foreignData[2] = {};
    foreign.pvData = foreignData;

    struct Case {
        const char* name;
        HRESULT actual;
    };
    // The calls run while this table is being initialised; the loop below only compares their
    // results. The checks after the loop then cover the outputs of all of them together.
    const Case cases[] = {
        {"put null array", SafeArrayPutElement(nullptr, &index, value.get())},
        {"put null indices", SafeArrayPutElement(array.get(), nullptr, value.get())},
        {"put foreign array", SafeArrayPutElement(&foreign, &index, value.get())},
        {"get null array", SafeArrayGetElement(nullptr, &index, &out)},
        {"get null indices", SafeArrayGetElement(array.get(), nullptr, &out)},
        {"get null out", SafeArrayGetElement(array.get(), &index, nullptr)},
        {"get foreign array", SafeArrayGetElement(&foreign, &index, &out)},
        {"lbound null array", SafeArrayGetLBound(nullptr, 1, &bound)},
        {"lbound null out", SafeArrayGetLBound(array.get(), 1, nullptr)},
        {"ubound null array", SafeArrayGetUBound(nullptr, 1, &bound)},
        {"ubound null out", SafeArrayGetUBound(array.get(), 1, nullptr)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, E_INVALIDARG);
    }
    EXPECT_EQ(out, sentinel());
    EXPECT_EQ(foreignData[0], nullptr);
}

TEST(SafeArray, BoundOfMissingDimensionIsBadIndex)
{
    auto array = makeArray(7, 2);
    ASSERT_NE(array, nullptr);
    // Dimensions count from 1, so 0 is as much out of range as 2. The preset 99 shows that a
    // refused query writes nothing.
    for (UINT dim : {0u, 2u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(dim);
        LONG bound = 99;
        EXPECT_EQ(SafeArrayGetLBound(array.get(), dim, &bound), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayGetUBound(array.get(), dim, &bound), DISP_E_BADINDEX);
        EXPECT_EQ(bound, 99);
    }
}

TEST(SafeArray, DestroyRefusesALockedArrayAndAcceptsNull)
{
    // Destroying null is a success, so clean-up code may call it after a failed creation.
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);

    auto array = makeArray(0, 1);
    ASSERT_NE(array, nullptr);
    LONG index = 0;
    auto value = makeBstr(u"kept");
    ASSERT_EQ(SafeArrayPutElement(array.get(), &index, value.get()), S_OK);
    // Sets the count by hand to stand for a reader that still holds the data. It has to return to
    // 0 before the final destroy, which would otherwise be refused after release() had given up
    // the only owner.
    array->cLocks = 1;
    EXPECT_EQ(SafeArrayDestroy(array.get()), DISP_E_ARRAYISLOCKED);
    // Still whole after the refusal.
    auto r = readElement(array.get(), 0);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(toU16(r.value.get()), u"kept");
    array->cLocks = 0;
    EXPECT_EQ(SafeArrayDestroy(array.release()), S_OK);
}

// The two ways an array lets go of its strings: a replaced element and
// destruction. Seen through the heap in use, so a leak fails a plain run;
// leak checkers see the same under valgrind or the address sanitizer.
class SafeArrayMemory : public testing::Test {
protected:
    // One string is 16384 units or 32 KiB. Losing one per round over 100 rounds would add about
    // 3200 KiB, far above the slack of four strings, 128 KiB, which absorbs the allocator's own
    // variation.
    static constexpr UINT kUnits = 16 * 1024;
    static constexpr int kRounds = 100;
    static constexpr std::size_t kSlack = 4 * kUnits * sizeof(OLECHAR);

    // Skipping here keeps the test body from running, so the tests may dereference heapInUse()
    // without checking it.
    void SetUp() override
    {
        if (!heapCountIsLive())
            GTEST_SKIP() << "allocator keeps no usage count here; leak checkers cover this";
        big_.reset(SysAllocStringLen(nullptr, kUnits));
        ASSERT_NE(big_, nullptr);
    }

    // The source for each put. It is allocated before the first reading and lives past the last,
    // so it does not affect the difference.
    UniqueBstr big_;
};

TEST_F(SafeArrayMemory, ReplacingAnElementFreesTheOldString)
{
    auto array = makeArray(0, 1);
    ASSERT_NE(array, nullptr);
    LONG index = 0;
    ASSERT_EQ(SafeArrayPutElement(array.get(), &index, big_.get()), S_OK);
    // Taken after the first put, when the array already holds one copy. Each later round should
    // free one copy and add one, leaving the level where it was.
    const auto before = *heapInUse();
    for (int i = 0; i < kRounds; ++i)
        ASSERT_EQ(SafeArrayPutElement(array.get(), &index, big_.get()), S_OK);
    EXPECT_LT(*heapInUse(), before + kSlack);
}

TEST_F(SafeArrayMemory, DestroyFreesEveryString)
{
    const auto before = *heapInUse();
    // 25 arrays of four strings make 100 copies, the same total as in the replacement test, so the
    // same slack applies.
    for (int i = 0; i < kRounds / 4; ++i) {
        SAFEARRAYBOUND bound{4, 0};
        SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 1, &bound);
        ASSERT_NE(array, nullptr);
        for (LONG index = 0; index < 4; ++index)
            ASSERT_EQ(SafeArrayPutElement(array, &index, big_.get()), S_OK);
        // Destroyed by hand rather than by UniqueArray, so that the result is checked in each
        // round.
        ASSERT_EQ(SafeArrayDestroy(array), S_OK);
    }
    EXPECT_LT(*heapInUse(), before + kSlack);
}
