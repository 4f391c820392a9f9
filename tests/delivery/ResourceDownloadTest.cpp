// OvraResourceDownload on the application thread: packages fetched last
// first, outcomes, and answers to callbacks and invokers.
#include "delivery/OvraResourceDownload.h"

#include "EventLoopWait.h"
#include "RecordingCallback.h"
#include "ScriptedPackageSource.h"
#include "TestDeployment.h"
#include "host/ZPluginLoader.h"

#include <QDir>
#include <QPointer>

#include <gtest/gtest.h>

namespace {

using ovratest::RecordingCallback;
using ovratest::ScriptedPackageSource;
using Answer = ScriptedPackageSource::Answer;
using Timing = ScriptedPackageSource::Timing;

// Each test gets its own deployment, scripted source and recording callback, while the download
// object comes from instance(). A request left running would therefore still be counted there when
// its test ends, which is why TearDown checks the counts.
class ResourceDownloadTest : public testing::Test {
protected:
    // The wait comes first because loaders are deleted through the event loop. By the time none is
    // left beyond the starting number, the last request must have left the table and the callback
    // must have got back every reference taken on it.
    void TearDown() override
    {
        // Every loader is deleted, every reference dropped, no entry left.
        EXPECT_TRUE(ovratest::waitUntil([&] { return ZPluginLoader::instancesAlive() == loadersAtStart; }));
        EXPECT_EQ(download->requestCount(), 0u);
        EXPECT_EQ(callback.extraRefs(), 0);
    }

public:
    // Answers carry folders with native separators, so expected values are built the same way and
    // compare as plain strings. It is public because the Case lambdas below call it through a
    // ResourceDownloadTest reference, which a derived test class may not do with a protected
    // member.
    QString folder(const QString& package) const { return QDir::toNativeSeparators(deployment.packageDir(package)); }
    // Waits for at least n answers, so a surplus answer does not fail here. Tests that must prove
    // "once" compare answerCount() exactly afterwards.
    bool answered(size_t n = 1) { return ovratest::waitUntil([&] { return callback.answerCount() >= n; }); }

    ovratest::TestDeployment deployment;
    ScriptedPackageSource source;
    RecordingCallback callback;
    OvraResourceDownload* download = OvraResourceDownload::instance();
    // A baseline rather than zero: the counter covers the whole process, and only loaders made by
    // this test should count against it.
    const int loadersAtStart = ZPluginLoader::instancesAlive();
};

// Packages are fetched from the back of the list and the first failure ends the request. The
// answer then holds one empty string followed by the folders already obtained, in list order. With
// P2 failing after P3, the source sees P3 and P2, P1 is never asked for, and the paths are "" and
// the folder of P3.
TEST_F(ResourceDownloadTest, OutcomesOfThreePackagesFetchedLastFirst)
{
    struct Case {
        const char* what;
        Answer p3, p2, p1;
        bool ok;
        // A function rather than a list, because the folders depend on the deployment of the
        // running test. The lambdas capture nothing, so they convert to this plain pointer.
        std::vector<QString> (*paths)(const ResourceDownloadTest&);
        QStringList fetched;
    };
    const Case cases[] = {
        {"all three fetched", Answer::Success, Answer::Success, Answer::Success, true,
         [](const ResourceDownloadTest& t) { return std::vector<QString>{t.folder("P1"), t.folder("P2"), t.folder("P3")}; },
         {"P3", "P2", "P1"}},
        {"P3 fails", Answer::Failure, Answer::Success, Answer::Success, false,
         [](const ResourceDownloadTest&) { return std::vector<QString>{""}; }, {"P3"}},
        {"P2 fails after P3", Answer::Success, Answer::Failure, Answer::Success, false,
         [](const ResourceDownloadTest& t) { return std::vector<QString>{"", t.folder("P3")}; }, {"P3", "P2"}},
        {"P1 fails after P3 and P2", Answer::Success, Answer::Success, Answer::Failure, false,
         [](const ResourceDownloadTest& t) { return std::vector<QString>{"", t.folder("P2"), t.folder("P3")}; },
         {"P3", "P2", "P1"}},
    };
    // The callback is shared by all cases and keeps its answers, so n runs on and the answer of
    // the current case is at n - 1.
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Folders made by the previous case are removed, so those named in an answer come from
        // this case's own fetches.
        for (const char* p : {"P1", "P2", "P3"})
            deployment.removePackage(p);
        source.script("P3", c.p3, Timing::Later);
        source.script("P2", c.p2, Timing::Later);
        source.script("P1", c.p1, Timing::Later);
        // The source's fetch order also grows across cases. Taking the part after this mark leaves
        // only what the current case fetched.
        const int before = source.totalFetches();
        download->loadPlugin("res", {"P1", "P2", "P3"}, OvraModelLoadDownloadAllowed, &callback);
        ASSERT_TRUE(answered(++n));
        const auto a = callback.answer(n - 1);
        EXPECT_EQ(a.name, "res");
        EXPECT_EQ(a.success, c.ok);
        EXPECT_EQ(a.paths, c.paths(*this));
        EXPECT_EQ(source.fetchOrder().mid(before), c.fetched);
        EXPECT_EQ(a.thread, QThread::currentThread());
    }
}

// A request with nothing to fetch never enters the request table, yet its answer is still posted
// rather than given inside the call. A callback gets a null array here, unlike the invoker in the
// next test, which passes on an empty but non-null one.
TEST_F(ResourceDownloadTest, EmptyPackageListIsAnsweredLaterWithANullArray)
{
    download->loadPlugin("nothing", {}, OvraModelLoadDownloadAllowed, &callback);
    EXPECT_EQ(callback.answerCount(), 0u) << "never inside the call";
    EXPECT_EQ(download->requestCount(), 0u);
    ASSERT_TRUE(answered());
    const auto a = callback.answer(0);
    EXPECT_FALSE(a.success);
    EXPECT_TRUE(a.pathsNull);
    EXPECT_EQ(source.totalFetches(), 0);
}

TEST_F(ResourceDownloadTest, EmptyPackageListThroughTheSlotAnswersTheInvokerAndDeletesIt)
{
    // The QPointer turns null when the invoker is deleted, which is how the test sees the deletion
    // without touching a dead object.
    QPointer<ZResourceTaskInvoker> invoker = new ZResourceTaskInvoker(nullptr);
    invoker->setCallback(&callback);
    // Counts loaders ever created, not those alive: a loader made and deleted again during the
    // request would leave the living count unchanged.
    const int loadersMade = ZPluginLoader::instancesCreated();
    download->loadPlugin(std::string("nothing"), std::vector<std::string>{}, OvraModelLoadDownloadAllowed,
                         invoker.data());
    EXPECT_EQ(download->requestCount(), 0u);
    // The invoker is deleted only after it has passed on its answer, so once it is gone the answer
    // can be checked without another wait.
    ASSERT_TRUE(ovratest::waitUntil([&] { return invoker.isNull(); }));
    ASSERT_EQ(callback.answerCount(), 1u);
    EXPECT_FALSE(callback.answer(0).success);
    EXPECT_FALSE(callback.answer(0).pathsNull);
    EXPECT_EQ(ZPluginLoader::instancesCreated(), loadersMade);
}

// The loader has already reported success when loadPlugin returns, but the callback has heard
// nothing: the report is queued, so a caller is never answered in the middle of its own request.
TEST_F(ResourceDownloadTest, LoaderThatReportsInsideLoadIsHandledOnALaterPass)
{
    source.script("inside", Answer::Success, Timing::Immediate);
    download->loadPlugin("r", {"inside"}, OvraModelLoadDownloadAllowed, &callback);
    EXPECT_EQ(callback.answerCount(), 0u);
    ASSERT_TRUE(answered());
    EXPECT_TRUE(callback.answer(0).success);
    EXPECT_EQ(callback.answer(0).paths, std::vector<QString>{folder("inside")});
}

// Requests through the slot, answered to an invoker, with loaders that answer
// inside load() and later: each end is handled on a later pass, the answer
// comes once, after the call, and the invoker is deleted after it.
TEST_F(ResourceDownloadTest, InvokerRequestsWithLoadersAnsweringInsideAndLaterAreAnsweredOnce)
{
    struct Case {
        const char* what;
        Timing p3, p2, p1;
        // Only the answer of P2 varies. When it fails, P1 is never started, whatever timing it was
        // given, and the paths are "" and the folder of P3.
        Answer p2Answer;
        bool ok;
        QStringList fetched;
    };
    const Case cases[] = {
        {"all inside load()", Timing::Immediate, Timing::Immediate, Timing::Immediate, Answer::Success, true,
         {"P3", "P2", "P1"}},
        {"inside, later, inside", Timing::Immediate, Timing::Later, Timing::Immediate, Answer::Success, true,
         {"P3", "P2", "P1"}},
        {"later, inside, later", Timing::Later, Timing::Immediate, Timing::Later, Answer::Success, true,
         {"P3", "P2", "P1"}},
        {"P2 fails inside load()", Timing::Immediate, Timing::Immediate, Timing::Immediate, Answer::Failure, false,
         {"P3", "P2"}},
        {"P2 fails later", Timing::Immediate, Timing::Later, Timing::Immediate, Answer::Failure, false,
         {"P3", "P2"}},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* p : {"P1", "P2", "P3"})
            deployment.removePackage(p);
        source.script("P3", Answer::Success, c.p3);
        source.script("P2", c.p2Answer, c.p2);
        source.script("P1", Answer::Success, c.p1);
        const int before = source.totalFetches();
        // Each case needs a new invoker, since an invoker is deleted after the one answer posted
        // to it.
        QPointer<ZResourceTaskInvoker> invoker = new ZResourceTaskInvoker(nullptr);
        invoker->setCallback(&callback);
        download->loadPlugin(std::string("res"), std::vector<std::string>{"P1", "P2", "P3"},
                             OvraModelLoadDownloadAllowed, invoker.data());
        EXPECT_EQ(callback.answerCount(), n) << "never inside the call";
        // A loader's end, even one given inside load(), is handled on a later
        // pass of the loop: the call itself starts the last package only.
        EXPECT_EQ(source.fetchOrder().mid(before), QStringList{"P3"});
        EXPECT_EQ(download->requestCount(), 1u);
        ASSERT_TRUE(ovratest::waitUntil([&] { return invoker.isNull(); })) << "deleteLater reaches the invoker";
        // Runs whatever is still queued, so that a wrongly posted second answer would be counted
        // by the next check.
        ovratest::drainEvents();
        ASSERT_EQ(callback.answerCount(), ++n) << "answered once";
        const auto a = callback.answer(n - 1);
        EXPECT_EQ(a.success, c.ok);
        const std::vector<QString> paths = c.ok ? std::vector<QString>{folder("P1"), folder("P2"), folder("P3")}
                                                : std::vector<QString>{"", folder("P3")};
        EXPECT_EQ(a.paths, paths);
        EXPECT_EQ(source.fetchOrder().mid(before), c.fetched);
        EXPECT_EQ(a.thread, QThread::currentThread());
        EXPECT_EQ(download->requestCount(), 0u);
    }
}

// The list is worked from the back, so "twice" runs first. Its success would move the request on
// to "next" and its failure would end it; acting on both could answer twice or start a package for
// a finished request.
TEST_F(ResourceDownloadTest, LoaderThatReportsTwiceIsAnsweredOnce)
{
    ScriptedPackageSource::Script twice;
    twice.twice = true; // success, then failure, both inside load()
    source.script("twice", twice);
    source.script("next", Answer::Success, Timing::Later);
    download->loadPlugin("r", {"next", "twice"}, OvraModelLoadDownloadAllowed, &callback);
    ASSERT_TRUE(answered());
    // Once the loaders are gone, each one's second signal was handled too.
    ASSERT_TRUE(ovratest::waitUntil([&] { return ZPluginLoader::instancesAlive() == loadersAtStart; }));
    EXPECT_EQ(callback.answerCount(), 1u);
    // At most one fetch: the test does not fix which outcome the request has, only that two
    // reports do not start "next" twice.
    EXPECT_LE(source.fetchCount("next"), 1);
}

// A loader's second report, queued while it still lives, is handled only after
// it was deleted and new loaders took its memory: it must not end any of the
// new loaders' requests.
TEST_F(ResourceDownloadTest, LateSecondReportOfADeletedLoaderLeavesNewerRequestsAlone)
{
    ScriptedPackageSource::Script apart;
    apart.twice = true;
    apart.holdSecond = true; // success inside load(), failure when released
    source.script("apart", apart);
    source.script("held", Answer::Success, Timing::Held);
    // The second report comes while the first is being answered, when the
    // loader is done with but not yet deleted.
    callback.setOnAnswer([&](const ovratest::RecordedAnswer&) { EXPECT_EQ(source.release("apart"), 1); });

    // "apart" reports its success inside load(), so that report is already queued when this call
    // returns.
    download->loadPlugin("first", {"apart"}, OvraModelLoadDownloadAllowed, &callback);
    // The first report only; the second is posted meanwhile and stays queued.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    ASSERT_EQ(callback.answerCount(), 1u);
    EXPECT_TRUE(callback.answer(0).success);
    // Deletes the loader while its failure report is still waiting in the queue. Handling all
    // events at once could run that report before the deletion, and the case under test would not
    // arise.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(ZPluginLoader::instancesAlive(), loadersAtStart) << "the first loader is deleted";

    // Freed memory is reused soon: some of these loaders may get the old
    // loader's address. They wait for the source while the stale report runs.
    constexpr int kLater = 8;
    // One callback per request, so that a wrong, missing or double answer can be traced to its own
    // request.
    RecordingCallback later[kLater];
    for (RecordingCallback& c : later)
        download->loadPlugin("later", {"held"}, OvraModelLoadDownloadAllowed, &c);
    ovratest::drainEvents();
    // The stale report has run by now, and all eight requests must still be open because the
    // source holds their package back.
    EXPECT_EQ(download->requestCount(), size_t(kLater)) << "a stale report ended a newer request";
    EXPECT_EQ(source.release("held"), kLater);
    for (int i = 0; i < kLater; ++i) {
        SCOPED_TRACE(testing::Message() << "later request " << i);
        ASSERT_TRUE(ovratest::waitUntil([&] { return later[i].answerCount() >= 1; }));
        EXPECT_TRUE(later[i].answer(0).success);
    }
    ASSERT_TRUE(ovratest::waitUntil([&] { return ZPluginLoader::instancesAlive() == loadersAtStart; }));
    // Counted again only after the loaders are gone, as an extra answer could still have been on
    // its way when the first one was seen.
    for (int i = 0; i < kLater; ++i) {
        SCOPED_TRACE(testing::Message() << "later request " << i);
        EXPECT_EQ(later[i].answerCount(), 1u);
        EXPECT_EQ(later[i].extraRefs(), 0);
    }
    EXPECT_EQ(callback.answerCount(), 1u);
}

// The loader's word is not enough: the package folder must exist. Otherwise the answer is the same
// as for a failed fetch, a single empty string in place of the path.
TEST_F(ResourceDownloadTest, SuccessWithoutTheFolderIsAFailure)
{
    ScriptedPackageSource::Script noFolder;
    noFolder.createFolder = false;
    source.script("ghost", noFolder);
    download->loadPlugin("r", {"ghost"}, OvraModelLoadDownloadAllowed, &callback);
    ASSERT_TRUE(answered());
    EXPECT_FALSE(callback.answer(0).success);
    EXPECT_EQ(callback.answer(0).paths, std::vector<QString>{""});
}

// Requests for the same resource and package are not merged. Each has its own loader and its own
// fetch, and the shared callback is answered once for each.
TEST_F(ResourceDownloadTest, TwoRequestsForOneResourceRunIndependently)
{
    source.script("p", Answer::Success, Timing::Held);
    download->loadPlugin("r", {"p"}, OvraModelLoadDownloadAllowed, &callback);
    download->loadPlugin("r", {"p"}, OvraModelLoadDownloadAllowed, &callback);
    EXPECT_EQ(download->requestCount(), 2u);
    // Both fetches must have reached the source before the release, or releaseAll() would find
    // fewer than two.
    ASSERT_TRUE(ovratest::waitUntil([&] { return source.pending().size() == 2; }));
    EXPECT_EQ(source.releaseAll(), 2);
    ASSERT_TRUE(answered(2));
    EXPECT_TRUE(callback.answer(0).success);
    EXPECT_TRUE(callback.answer(1).success);
    EXPECT_EQ(source.fetchCount("p"), 2);
}

// Without a receiver there is no answer to wait for, so the end is seen from the request count and
// the fetches. The casts pick the overload, since a bare nullptr would fit both pointer types.
TEST_F(ResourceDownloadTest, NullReceiversStillFetch)
{
    source.script("a", Answer::Success, Timing::Later);
    source.script("b", Answer::Success, Timing::Later);
    download->loadPlugin("r", {"a"}, OvraModelLoadDownloadAllowed, static_cast<IOvraResourceManagerCallback*>(nullptr));
    download->loadPlugin(std::string("r"), std::vector<std::string>{"b"}, OvraModelLoadDownloadAllowed,
                         static_cast<ZResourceTaskInvoker*>(nullptr));
    ASSERT_TRUE(ovratest::waitUntil([&] { return download->requestCount() == 0 && source.totalFetches() == 2; }));
    EXPECT_TRUE(QDir(deployment.packageDir("a")).exists());
    EXPECT_TRUE(QDir(deployment.packageDir("b")).exists());
}

// Deleting the invoker does not cancel the request. The fetch still starts and runs to its end,
// the request leaves the table, and only the answer is dropped.
TEST_F(ResourceDownloadTest, InvokerDestroyedMeanwhileDropsTheAnswer)
{
    source.script("p", Answer::Success, Timing::Held);
    auto* invoker = new ZResourceTaskInvoker(nullptr);
    invoker->setCallback(&callback);
    download->loadPlugin(std::string("r"), std::vector<std::string>{"p"}, OvraModelLoadDownloadAllowed, invoker);
    delete invoker;
    ASSERT_TRUE(ovratest::waitUntil([&] { return source.pending().size() == 1; }));
    source.releaseAll();
    ASSERT_TRUE(ovratest::waitUntil([&] { return download->requestCount() == 0; }));
    // Gives an answer posted in spite of the deletion the chance to run before the count is
    // checked.
    ovratest::drainEvents();
    EXPECT_EQ(callback.answerCount(), 0u);
}

TEST_F(ResourceDownloadTest, LoadModeDecidesWhetherTheSourceIsAsked)
{
    deployment.installPackage("here");
    source.script("here", Answer::Success, Timing::Later);
    // Pairs of mode and expected fetches for a package that is already installed. Mode 1 uses the
    // folder as it is; 0 and the values outside the enumeration ask the source again. All four
    // succeed, so only the fetch count tells them apart.
    const std::pair<int, int> cases[] = {{0, 1}, {1, 0}, {5, 1}, {-3, 1}};
    size_t n = 0;
    for (const auto& [mode, fetches] : cases) {
        SCOPED_TRACE(mode);
        const int before = source.fetchCount("here");
        download->loadPlugin("r", {"here"}, static_cast<OvraModelLoadMode>(mode), &callback);
        ASSERT_TRUE(answered(++n));
        EXPECT_TRUE(callback.answer(n - 1).success);
        EXPECT_EQ(source.fetchCount("here") - before, fetches);
    }
    // With the folder gone and fetching ruled out by the mode, failure is the only outcome left,
    // although the source is scripted to succeed.
    deployment.removePackage("here");
    download->loadPlugin("r", {"here"}, OvraModelLoadInstalledOnly, &callback);
    ASSERT_TRUE(answered(++n));
    EXPECT_FALSE(callback.answer(n - 1).success);
}

// The name is valid UTF-8, so decoding it for the invoker and encoding it again gives back the
// same bytes. Both answers must carry the same name, so it does not matter which arrives first.
TEST_F(ResourceDownloadTest, NonAsciiNamesReachCallbacksAsBytesAndInvokersDecoded)
{
    const std::string name = "mod\xC3\xA8le";
    source.script("p", Answer::Failure, Timing::Later);
    download->loadPlugin(name, {"p"}, OvraModelLoadDownloadAllowed, &callback);
    auto* invoker = new ZResourceTaskInvoker(nullptr);
    invoker->setCallback(&callback);
    download->loadPlugin(name, std::vector<std::string>{"p"}, OvraModelLoadDownloadAllowed, invoker);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(callback.answer(0).name, name);
    EXPECT_EQ(callback.answer(1).name, name);
}

TEST_F(ResourceDownloadTest, CallbackThatStartsANewRequestInsideItsAnswerIsSafe)
{
    source.script("p", Answer::Success, Timing::Immediate);
    RecordingCallback inner;
    // Counts the answers given to callback. The first and second raise it to 1 and 2 and start a
    // request for callback again; the third raises it to 3 and starts one for inner. That makes
    // three answers here and one there.
    int nested = 0;
    callback.setOnAnswer([&](const ovratest::RecordedAnswer&) {
        if (nested++ < 3)
            download->loadPlugin("again", {"p"}, OvraModelLoadDownloadAllowed, nested < 3 ? &callback : &inner);
    });
    download->loadPlugin("first", {"p"}, OvraModelLoadDownloadAllowed, &callback);
    ASSERT_TRUE(ovratest::waitUntil([&] { return inner.answerCount() == 1; }));
    EXPECT_EQ(callback.answerCount(), 3u);
    EXPECT_EQ(callback.answer(0).name, "first");
    EXPECT_TRUE(callback.answer(2).success);
    // The hook refers to inner and nested, which end with this function, while the callback
    // belongs to the fixture and lives on through TearDown.
    callback.setOnAnswer({});
    // The last reference may be dropped a little after the answer, and inner must not go out of
    // scope while one is still held.
    ASSERT_TRUE(ovratest::waitUntil([&] { return inner.extraRefs() == 0; }));
}

} // namespace
