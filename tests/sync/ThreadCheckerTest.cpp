// OvraThreadChecker: bound by its first use, refusing every other thread
// until detached; in builds with checks, a use on another thread aborts.
#include "sync/OvraThreadChecker.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The result starts as true, so a false can only come from the checker. join() comes before the
// read, so the plain bool needs no lock.
bool onOwnThreadFromAnotherThread(const OvraThreadChecker& checker)
{
    bool own = true;
    std::thread other([&] { own = checker.onOwnThread(); });
    other.join();
    return own;
}

TEST(ThreadCheckerTest, FirstUseBindsAndOtherThreadsAreRefusedUntilDetached)
{
    OvraThreadChecker checker;
    EXPECT_TRUE(checker.onOwnThread()) << "the first use binds";
    EXPECT_TRUE(checker.onOwnThread());
    EXPECT_FALSE(onOwnThreadFromAnotherThread(checker));
    EXPECT_TRUE(checker.onOwnThread()) << "a refused use does not rebind";

    checker.detach();
    bool boundThere = false;
    bool stillThere = false;
    // Asks twice on the same thread: the first use binds, the second shows that the binding holds
    // there.
    std::thread other([&] {
        boundThere = checker.onOwnThread();
        stillThere = checker.onOwnThread();
    });
    other.join();
    EXPECT_TRUE(boundThere) << "after detach the next use binds, on any thread";
    EXPECT_TRUE(stillThere);
    EXPECT_FALSE(checker.onOwnThread()) << "bound to the other thread now";
}

TEST(ThreadCheckerTest, UnboundCheckerBindsToWhicheverThreadComesFirst)
{
    OvraThreadChecker checker;
    EXPECT_TRUE(onOwnThreadFromAnotherThread(checker));
    // The thread that bound the checker has ended by now, yet the binding stays.
    EXPECT_FALSE(checker.onOwnThread());
}

TEST(ThreadCheckerDeathTest, CheckOnAnotherThreadAborts)
{
    if (!OVRA_THREAD_CHECKS)
        GTEST_SKIP() << "checks are compiled out of this build (release without sanitizers)";
    // This style runs the test binary afresh for the death statement instead of only forking,
    // which suits a statement that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto useOnAnotherThread = [] {
        OvraThreadChecker checker;
        // Binds the checker to the calling thread, so the check inside `other` is the foreign one.
        OVRA_CHECK_THREAD(checker);
        std::thread other([&] { OVRA_CHECK_THREAD(checker); });
        other.join();
    };
    // The text is a regular expression; its dot matches the apostrophe.
    EXPECT_DEATH(useOnAnotherThread(), "called on a thread other than the object.s own");
}

} // namespace
