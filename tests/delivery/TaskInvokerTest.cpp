// ZResourceTaskInvoker: carries an answer to its callback in its own thread,
// holding exactly one reference meanwhile.
#include "delivery/ZResourceTaskInvoker.h"

#include "EventLoopWait.h"
#include "RecordingCallback.h"

#include <QPointer>

#include <gtest/gtest.h>

namespace {

using ovratest::RecordingCallback;

// Invoke calls the callback directly, so both answers are there without an event loop. The inner
// scope destroys the invoker before the end, which lets the last check show that its reference was
// returned.
TEST(TaskInvokerTest, InvokePassesTheAnswerThroughInOrder)
{
    RecordingCallback callback;
    {
        ZResourceTaskInvoker invoker(nullptr);
        invoker.setCallback(&callback);
        invoker.Invoke(QString::fromUtf8("mod\xC3\xA8le"), true, {"/a", "/b", "/c"});
        invoker.Invoke("empty", false, {});
    }
    ASSERT_EQ(callback.answerCount(), 2u);
    const auto full = callback.answer(0);
    EXPECT_EQ(full.name, "mod\xC3\xA8le");
    EXPECT_TRUE(full.success);
    EXPECT_EQ(full.paths, (std::vector<QString>{"/a", "/b", "/c"}));
    const auto empty = callback.answer(1);
    EXPECT_FALSE(empty.success);
    EXPECT_TRUE(empty.paths.empty());
    EXPECT_FALSE(empty.pathsNull) << "answers through an invoker carry a non-null, empty array";
    EXPECT_EQ(callback.extraRefs(), 0);
}

// The count is checked after each step: replacing a callback, clearing it and deleting the invoker
// must each give back the reference held until then.
TEST(TaskInvokerTest, SetCallbackHoldsExactlyOneReference)
{
    RecordingCallback first;
    RecordingCallback second;
    auto* invoker = new ZResourceTaskInvoker(nullptr);
    invoker->setCallback(&first);
    EXPECT_EQ(first.extraRefs(), 1);
    // Setting the same callback again must leave the count at one: neither a second reference nor
    // the loss of the only one.
    invoker->setCallback(&first);
    EXPECT_EQ(first.extraRefs(), 1);
    invoker->setCallback(&second);
    EXPECT_EQ(first.extraRefs(), 0);
    EXPECT_EQ(second.extraRefs(), 1);
    invoker->setCallback(nullptr);
    EXPECT_EQ(second.extraRefs(), 0);
    invoker->setCallback(&second);
    delete invoker;
    EXPECT_EQ(second.extraRefs(), 0);
}

// The value 7 is outside the enumeration and is kept as given, not clamped or replaced by the
// default.
TEST(TaskInvokerTest, LoadModeIsStored)
{
    ZResourceTaskInvoker invoker(nullptr);
    EXPECT_EQ(invoker.loadMode(), OvraModelLoadDownloadAllowed);
    invoker.setLoadMode(static_cast<OvraModelLoadMode>(7));
    EXPECT_EQ(static_cast<int>(invoker.loadMode()), 7);
}

// The answer comes before the deletion, so waiting for the QPointer to turn null covers both.
TEST(TaskInvokerTest, PostedAnswerRunsLaterAndThenDeletesTheInvoker)
{
    RecordingCallback callback;
    QPointer<ZResourceTaskInvoker> invoker = new ZResourceTaskInvoker(nullptr);
    invoker->setCallback(&callback);
    ASSERT_TRUE(ZResourceTaskInvoker::postAnswer(invoker, "r", true, {"/x"}));
    EXPECT_EQ(callback.answerCount(), 0u) << "posted, not called";
    ASSERT_TRUE(ovratest::waitUntil([&] { return invoker.isNull(); }));
    ASSERT_EQ(callback.answerCount(), 1u);
    EXPECT_EQ(callback.answer(0).paths, std::vector<QString>{"/x"});
    EXPECT_EQ(callback.extraRefs(), 0);
}

// Posting succeeds even though nobody will be told, and the invoker is still deleted, so it does
// not leak. Only a null invoker makes postAnswer return false, as there is no object to post to.
TEST(TaskInvokerTest, InvokerWithoutCallbackAnswersNobody)
{
    QPointer<ZResourceTaskInvoker> invoker = new ZResourceTaskInvoker(nullptr);
    ASSERT_TRUE(ZResourceTaskInvoker::postAnswer(invoker, "r", true, {}));
    EXPECT_TRUE(ovratest::waitUntil([&] { return invoker.isNull(); }));
    EXPECT_FALSE(ZResourceTaskInvoker::postAnswer(nullptr, "r", true, {}));
}

} // namespace
