// LoadResource end to end: dispatched at once when the configuration package
// is installed, parked while it is fetched otherwise; every answer in the
// thread that asked, never inside the call, every reference returned.
#include "delivery/OvraResourceDownload.h"
#include "delivery/ZResourceTaskInvoker.h"
#include "kit/IOvraResourceManager.h"
#include "kit/OvraResourceManager.h"

#include "EventLoopWait.h"
#include "KitTestSupport.h"
#include "RecordingCallback.h"
#include "ScriptedPackageSource.h"
#include "TestDeployment.h"
#include "TestThreads.h"
#include "host/ZPluginLoader.h"

#include <QDir>
#include <QFile>
#include <QSequentialIterable>
#include <QVariant>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

using ovratest::RecordingCallback;
using ovratest::RequestThread;
using ovratest::ScriptedPackageSource;
using ovratest::ThreadKind;
using Answer = ScriptedPackageSource::Answer;
using Timing = ScriptedPackageSource::Timing;

// Package that holds the catalogue. Whether it is installed decides if a request is dispatched at
// once or parked.
const char kConfig[] = "zwebaideployjson";

// A and B need one package each, which makes the order of their fetches visible; AB needs two,
// which shows the order within one request.
const char kCatalog[] = R"({
  "A":  {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r.json", "resource": ["pa"]}}},
  "B":  {"windows": {"x86": {"engine": "ncnn", "runtimeconfig": "r.json", "resource": ["pb"]}}},
  "AB": {"windows": {"x86": {"engine": "tflite", "runtimeconfig": "r.json", "resource": ["p1", "p2"]}}}
})";

// Each test drives one manager against a temporary deployment and a scripted package source. The
// three callbacks count answers and outstanding references, and TearDown checks after every test
// that nothing was left behind.
class LoadResourceTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Gives each resource package its default answer. AB mixes an immediate and a later one,
        // so a single request meets both timings. The configuration package is scripted by the
        // tests that need it.
        source.script("pa", Answer::Success, Timing::Later);
        source.script("pb", Answer::Success, Timing::Later);
        source.script("p1", Answer::Success, Timing::Immediate);
        source.script("p2", Answer::Success, Timing::Later);
    }

    void TearDown() override
    {
        // Null when a test never made a manager or has released it itself. A result of 0 means the
        // fixture held the last reference.
        if (manager) {
            EXPECT_EQ(manager->Release(), 0u);
        }
        // Loaders, requests and callback references may go only once queued events have run, so
        // each is waited for, not checked at once.
        EXPECT_TRUE(ovratest::waitUntil([&] { return ZPluginLoader::instancesAlive() == loadersAtStart; }));
        EXPECT_TRUE(ovratest::waitUntil([&] { return OvraResourceDownload::instance()->requestCount() == 0; }));
        for (RecordingCallback* c : {&callback, &other, &third})
            EXPECT_TRUE(ovratest::waitUntil([&] { return c->extraRefs() == 0; })) << "a reference was kept";
    }

    // Writing these files installs the configuration package. Called before a request, it leads to
    // dispatch at once; called while the download is held, it supplies what the parked requests
    // will read.
    void installCatalog()
    {
        deployment.writeCatalog(kCatalog);
        deployment.writeRunConfig("r.json");
    }

    void createManager() { manager = ovratest::createManager(); }

    QString folder(const QString& package) const { return QDir::toNativeSeparators(deployment.packageDir(package)); }

    // Waits, in the calling thread, for `n` answers and the release of every
    // reference the library took on `c`.
    static bool settled(RecordingCallback& c, size_t n = 1)
    {
        // An answer alone is not enough: the library may still hold its reference just after
        // calling back, and a callback destroyed then would be used after its end.
        return ovratest::waitUntil([&] { return c.answerCount() >= n && c.extraRefs() == 0; });
    }

    ovratest::TestDeployment deployment;
    ScriptedPackageSource source;
    RecordingCallback callback;
    RecordingCallback other;
    RecordingCallback third;
    OvraResourceManager* manager = nullptr;
    // Taken when the fixture is built, before the test body runs, so TearDown compares with this
    // count and not with zero.
    const int loadersAtStart = ZPluginLoader::instancesAlive();
};

// The name is checked before anything else happens. The configuration package is absent here, so a
// valid name would have been parked and started a download; a rejected one does neither and takes
// no reference on the callback.
TEST_F(LoadResourceTest, NullOrEmptyNameIsRejectedAndChangesNothing)
{
    createManager();
    EXPECT_EQ(manager->LoadResource(nullptr, &callback), E_FAIL);
    EXPECT_EQ(manager->LoadResource("", &callback), E_FAIL);
    EXPECT_EQ(callback.extraRefs(), 0);
    EXPECT_EQ(manager->parkedRequestCount(), 0u);
    EXPECT_FALSE(manager->isConfigDownloading());
    EXPECT_EQ(source.totalFetches(), 0);
}

TEST_F(LoadResourceTest, OnTheApplicationThreadTheAnswerComesLaterOnThatThread)
{
    installCatalog();
    createManager();
    ASSERT_EQ(manager->LoadResource("AB", &callback), S_OK);
    EXPECT_EQ(callback.answerCount(), 0u) << "answered inside LoadResource";
    // An unknown name is no error of the call itself: it returns S_OK and the failure arrives
    // later as an answer.
    ASSERT_EQ(manager->LoadResource("unknown", &other), S_OK);
    ASSERT_TRUE(settled(callback));
    ASSERT_TRUE(settled(other));
    const auto a = callback.answer(0);
    EXPECT_TRUE(a.success);
    EXPECT_EQ(a.paths, (std::vector<QString>{folder("p1"), folder("p2")}));
    EXPECT_EQ(a.thread, QThread::currentThread());
    // The packages are fetched from the last to the first, yet the answer lists the folders in
    // catalogue order, p1 before p2.
    EXPECT_EQ(source.fetchOrder(), (QStringList{"p2", "p1"}));
    const auto unknown = other.answer(0);
    EXPECT_FALSE(unknown.success);
    // On the application thread a failed lookup hands over a null array, unlike the same failure
    // in a worker thread.
    EXPECT_TRUE(unknown.pathsNull);
    EXPECT_EQ(unknown.thread, QThread::currentThread());
}

TEST_F(LoadResourceTest, FromAWorkerThreadTheAnswerComesInThatThread)
{
    installCatalog();
    createManager();
    for (ThreadKind kind : {ThreadKind::QtWorker, ThreadKind::StdThread}) {
        SCOPED_TRACE(ovratest::toString(kind));
        // Fresh callbacks for each kind of thread, so the counts start at zero and exactly one
        // answer can be required.
        RecordingCallback found;
        RecordingCallback unknown;
        // Written in the worker and read here, hence atomic. The start value -1 is not S_OK, so a
        // call that never ran would fail the checks.
        std::atomic<HRESULT> hrFound{-1};
        std::atomic<HRESULT> hrUnknown{-1};
        std::atomic<bool> answeredInside{false};
        RequestThread worker(
            kind,
            [&] {
                hrFound = manager->LoadResource("A", &found);
                hrUnknown = manager->LoadResource("unknown", &unknown);
                // Sampled in the same function as the two calls, before the thread goes on to
                // wait, so a true value means an answer came from within LoadResource.
                answeredInside = found.answerCount() + unknown.answerCount() > 0;
            },
            [&] {
                // The references must be gone as well, because both callbacks are locals that end
                // with this round of the loop.
                return found.answerCount() == 1 && unknown.answerCount() == 1 && found.extraRefs() == 0 &&
                       unknown.extraRefs() == 0;
            });
        ASSERT_TRUE(worker.join());
        ASSERT_TRUE(worker.satisfied());
        EXPECT_EQ(hrFound.load(), S_OK);
        EXPECT_EQ(hrUnknown.load(), S_OK);
        EXPECT_FALSE(answeredInside.load());
        EXPECT_TRUE(found.answer(0).success);
        EXPECT_EQ(found.answer(0).paths, std::vector<QString>{folder("pa")});
        EXPECT_EQ(found.answer(0).thread, worker.thread());
        EXPECT_FALSE(unknown.answer(0).success);
        EXPECT_FALSE(unknown.answer(0).pathsNull) << "answers through an invoker carry an array";
        EXPECT_EQ(unknown.answer(0).thread, worker.thread());
    }
}

TEST_F(LoadResourceTest, ParkedRequestsGoOnInKeyOrderThenArrivalOrderEachInItsThread)
{
    createManager(); // no configuration package yet
    // Held keeps the download open until release(), which gives the test time to park all three
    // requests.
    source.script(kConfig, Answer::Success, Timing::Held);
    struct Request {
        const char* name;
        ThreadKind kind;
        RecordingCallback* callback;
    };
    // B is asked first but sorts after A. The two A requests, from different threads, show what
    // happens under one key.
    const Request requests[] = {{"B", ThreadKind::QtWorker, &callback},
                                {"A", ThreadKind::StdThread, &other},
                                {"A", ThreadKind::StdThread, &third}};
    std::vector<std::unique_ptr<RequestThread>> threads;
    // One slot for each request. The size is fixed before the threads start, so each can write its
    // own element without the vector moving.
    std::vector<HRESULT> results(3, -1);
    for (size_t i = 0; i < 3; ++i) {
        // The request and the index are copied into the lambdas because those run after this round
        // of the loop may have ended.
        const Request r = requests[i];
        threads.push_back(std::make_unique<RequestThread>(
            r.kind, [&, r, i] { results[i] = manager->LoadResource(r.name, r.callback); },
            [r] { return r.callback->answerCount() == 1 && r.callback->extraRefs() == 0; }));
        // The next thread starts only when this request is parked; otherwise the threads would
        // race and the arrival order would be left to chance.
        ASSERT_TRUE(ovratest::waitUntil([&] { return manager->parkedRequestCount() == i + 1; }));
    }
    ASSERT_TRUE(ovratest::waitUntil([&] { return source.pending() == QStringList{kConfig}; }));
    EXPECT_TRUE(manager->isConfigDownloading());
    EXPECT_EQ(source.fetchCount(kConfig), 1) << "one configuration download for all";

    // The catalogue must be in place before the release, since the parked requests are looked up
    // in it as soon as the download succeeds.
    installCatalog();
    source.release(kConfig);
    for (auto& t : threads)
        ASSERT_TRUE(t->join());
    EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, S_OK, S_OK}));
    // Both A requests go before B although B arrived first, and each of them fetches pa for
    // itself: two equal requests are not merged.
    EXPECT_EQ(source.fetchOrder(), (QStringList{kConfig, "pa", "pa", "pb"}));
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(threads[i]->satisfied());
        const auto a = requests[i].callback->answer(0);
        EXPECT_EQ(a.name, requests[i].name);
        EXPECT_TRUE(a.success);
        EXPECT_EQ(a.thread, threads[i]->thread());
    }
    EXPECT_FALSE(manager->isConfigDownloading());
    EXPECT_EQ(manager->parkedRequestCount(), 0u);
}

// One failed download answers both parked requests, each in the thread that asked. The failure is
// not remembered: the next request starts a second download.
TEST_F(LoadResourceTest, FailedConfigurationDownloadFailsEveryParkedRequestAndTheNextTriesAgain)
{
    createManager();
    source.script(kConfig, Answer::Failure, Timing::Held);
    // A parked request returns S_OK; the failure of the download reaches the client only through
    // the callback.
    ASSERT_EQ(manager->LoadResource("A", &callback), S_OK); // application thread
    // The literal is split because a hex escape takes every hex digit that follows, and "A" is
    // one. The bytes FF and C3 are both invalid here, so the answered name has U+FFFD, the bytes
    // EF BF BD, in place of each.
    const std::string invalidUtf8 = "\xFF" "A\xC3";
    RequestThread worker(
        ThreadKind::StdThread, [&] { EXPECT_EQ(manager->LoadResource(invalidUtf8.c_str(), &other), S_OK); },
        [&] { return other.answerCount() == 1 && other.extraRefs() == 0; });
    // Both requests must be parked before the release, or the second could miss this download and
    // start one of its own.
    ASSERT_TRUE(ovratest::waitUntil([&] { return manager->parkedRequestCount() == 2; }));
    ASSERT_TRUE(ovratest::waitUntil([&] { return source.pending().size() == 1; }));
    source.release(kConfig);
    ASSERT_TRUE(settled(callback));
    ASSERT_TRUE(worker.join());
    ASSERT_TRUE(worker.satisfied());

    const auto mine = callback.answer(0);
    EXPECT_FALSE(mine.success);
    EXPECT_TRUE(mine.paths.empty());
    EXPECT_EQ(mine.thread, QThread::currentThread());
    const auto theirs = other.answer(0);
    EXPECT_FALSE(theirs.success);
    EXPECT_EQ(theirs.thread, worker.thread());
    // The name went through a QString on this path.
    EXPECT_EQ(theirs.name, "\xEF\xBF\xBD" "A\xEF\xBF\xBD");
    EXPECT_FALSE(manager->isConfigDownloading());

    // The next request finds the package still absent and tries again.
    source.script(kConfig, Answer::Failure, Timing::Later);
    ASSERT_EQ(manager->LoadResource("A", &third), S_OK);
    ASSERT_TRUE(settled(third));
    // One download shared by the first two requests and one for the third.
    EXPECT_EQ(source.fetchCount(kConfig), 2);
}

// The mode changes between the two requests and once more before the download ends. Request A
// keeps installed-only, so it fails without fetching pa; request B keeps download-allowed, so pb
// is fetched although installed-only is in force when the requests go on.
TEST_F(LoadResourceTest, ParkedRequestKeepsTheLoadModeInForceWhenItWasMade)
{
    createManager();
    source.script(kConfig, Answer::Success, Timing::Held);
    manager->SetLoadMode(OvraModelLoadInstalledOnly);
    ASSERT_EQ(manager->LoadResource("A", &callback), S_OK);
    manager->SetLoadMode(OvraModelLoadDownloadAllowed);
    ASSERT_EQ(manager->LoadResource("B", &other), S_OK);
    manager->SetLoadMode(OvraModelLoadInstalledOnly); // in force at the end; must not matter
    ASSERT_TRUE(ovratest::waitUntil([&] { return source.pending().size() == 1; }));
    EXPECT_EQ(source.fetchCount(kConfig), 1) << "the configuration package is fetched whatever the mode";
    installCatalog();
    source.release(kConfig);
    ASSERT_TRUE(settled(callback));
    ASSERT_TRUE(settled(other));
    EXPECT_FALSE(callback.answer(0).success) << "installed only: pa was not installed";
    EXPECT_EQ(source.fetchCount("pa"), 0);
    EXPECT_TRUE(other.answer(0).success);
    EXPECT_EQ(source.fetchCount("pb"), 1);
}

// A successful fetch is not enough, the catalogue must also be read. When that fails, the parked
// request is answered with failure and pa is never asked for.
TEST_F(LoadResourceTest, DownloadedConfigurationWithoutAReadableCatalogueFailsTheParkedRequests)
{
    createManager();
    source.script(kConfig, Answer::Success, Timing::Held); // creates the folder only: no config.json
    ASSERT_EQ(manager->LoadResource("A", &callback), S_OK);
    ASSERT_TRUE(ovratest::waitUntil([&] { return source.pending().size() == 1; }));
    source.release(kConfig);
    ASSERT_TRUE(settled(callback));
    EXPECT_FALSE(callback.answer(0).success);
    EXPECT_EQ(source.fetchCount("pa"), 0);
}

// The parked request belongs to the receiver of the configuration download, not to the manager.
// The receiver can outlive the manager, and its end is what answers the client.
TEST_F(LoadResourceTest, ManagerReleasedDuringTheConfigurationDownloadLeavesTheAnswerTouchingNothing)
{
    createManager();
    source.script(kConfig, Answer::Success, Timing::Held);
    ASSERT_EQ(manager->LoadResource("A", &callback), S_OK);
    IOvraResourceManagerCallback* receiver = manager->configurationCallback();
    receiver->AddRef(); // keep it to ask it directly afterwards
    ASSERT_TRUE(ovratest::waitUntil([&] { return source.pending().size() == 1; }));
    // The result 0 shows that neither the running download nor the receiver holds a counted
    // reference on the manager.
    EXPECT_EQ(manager->Release(), 0u);
    // Keeps TearDown from releasing the manager a second time.
    manager = nullptr;

    // With the catalogue installed, a failure answer can come only from the lost manager and not
    // from a missing file.
    installCatalog();
    source.release(kConfig);
    // Waits until the download has let its request go, so that the Release below is the one that
    // ends the receiver.
    ASSERT_TRUE(ovratest::waitUntil([&] { return OvraResourceDownload::instance()->requestCount() == 0; }));
    EXPECT_EQ(receiver->OnResourceLoaded(kConfig, true, nullptr, 0), 1) << "detached from its manager";
    EXPECT_EQ(callback.answerCount(), 0u) << "still parked while the receiver lives";
    receiver->Release();
    // The receiver's end answers what was still parked.
    ASSERT_TRUE(settled(callback));
    EXPECT_FALSE(callback.answer(0).success);
    EXPECT_EQ(source.fetchCount("pa"), 0);
}

// The nested LoadResource runs while the answer for A is still being delivered. It must be
// accepted and lead to an answer of its own.
TEST_F(LoadResourceTest, ClientMayLoadAgainFromInsideItsAnswer)
{
    installCatalog();
    createManager();
    callback.setOnAnswer([&](const ovratest::RecordedAnswer& a) {
        if (a.name == "A") {
            EXPECT_EQ(manager->LoadResource("B", &other), S_OK);
        }
    });
    ASSERT_EQ(manager->LoadResource("A", &callback), S_OK);
    ASSERT_TRUE(settled(callback));
    ASSERT_TRUE(settled(other));
    EXPECT_TRUE(other.answer(0).success);
    // Removes the handler, which captures the test by reference, before the checks in TearDown
    // run.
    callback.setOnAnswer({});
}

TEST_F(LoadResourceTest, NullCallbackIsCarriedOutWithoutAnAnswer)
{
    installCatalog();
    createManager();
    ASSERT_EQ(manager->LoadResource("A", nullptr), S_OK);
    // With no callback there is no answer to wait for, so the folder that the scripted source
    // creates on success is the sign that the load was carried out.
    ASSERT_TRUE(ovratest::waitUntil([&] { return QDir(deployment.packageDir("pa")).exists(); }));
}

TEST_F(LoadResourceTest, ArgumentTypesAreRegisteredUnderTheirExactNames)
{
    installCatalog();
    createManager();
    // QMetaType::type looks a type up by its exact text and gives UnknownType for a name that was
    // not registered, so a different spelling of the same C++ type would not be found.
    const int stringId = QMetaType::type("std::string");
    const int listId = QMetaType::type("std::vector<std::string>");
    const int modeId = QMetaType::type("OvraModelLoadMode");
    EXPECT_NE(stringId, QMetaType::UnknownType);
    EXPECT_NE(listId, QMetaType::UnknownType);
    EXPECT_NE(modeId, QMetaType::UnknownType);
    // A second manager goes through the registration again; the ids have to stay the same, as
    // queued calls may already refer to them.
    OvraResourceManager* second = ovratest::createManager();
    EXPECT_EQ(QMetaType::type("std::string"), stringId);
    EXPECT_EQ(QMetaType::type("std::vector<std::string>"), listId);
    EXPECT_EQ(QMetaType::type("OvraModelLoadMode"), modeId);
    EXPECT_EQ(second->Release(), 0u);

    // The load is made in a worker thread because that path goes through an invoker; the invoker
    // type is looked up only afterwards.
    RequestThread worker(
        ThreadKind::StdThread, [&] { manager->LoadResource("A", &callback); }, [&] { return callback.extraRefs() == 0 && callback.answerCount() == 1; });
    ASSERT_TRUE(worker.join());
    const int invokerId = QMetaType::type("ZResourceTaskInvoker*");
    ASSERT_NE(invokerId, QMetaType::UnknownType);
    EXPECT_EQ(QMetaType::metaObjectForType(invokerId), &ZResourceTaskInvoker::staticMetaObject);

    // Folder lists travel inside a QVariant, so a receiver must be able to convert one to a
    // QVariantList and also walk it element by element in the original order.
    const QVariant folders = QVariant::fromValue(std::vector<QString>{"/a", "/b"});
    ASSERT_TRUE(folders.canConvert<QVariantList>());
    QStringList seen;
    for (const QVariant& v : folders.value<QSequentialIterable>())
        seen << v.toString();
    EXPECT_EQ(seen, (QStringList{"/a", "/b"}));
}

} // namespace
