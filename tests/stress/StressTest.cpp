// Many threads at once against one deployment, for a bounded time: path
// queries, load requests from QThread workers, from std::threads running an
// event loop and from the application thread, architecture and load-mode
// changes, managers made and finally released while their downloads run, and
// the configuration package removed and put back, all against a package
// source that answers at random moments and sometimes fails.
//
// Checked: every accepted request (S_OK, or S_FALSE for one parked while the
// configuration download could not start) is answered exactly once, in the
// thread that asked, under the name it was asked by; every reference the
// library took on a callback is returned; every manager's count ends at 0;
// no loader or download request is left. Knowingly not answered: requests
// with a null callback (nobody to answer), and the requests of a thread that
// stops running its event loop before its answers arrive (the answer is
// posted to an object of that thread; here every thread waits for its own).
//
// Each requesting thread, the application thread included, keeps at most
// kBacklog requests unanswered and at that cap only runs its events: without
// the cap the queue grows with the machine's speed and load, and the test
// would measure the queue instead of the library. Once requests stop, every
// answer must arrive within the settling bound; the wait itself ends only when
// no answer has come for kNoProgressMs, and then prints what is outstanding.
//
// OVRA_STRESS_SECONDS sets how long requests are made (default 15). The
// duration, the settling time and the call counts are printed at the end.
#include "delivery/OvraResourceDownload.h"
#include "kit/IOvraResourceManager.h"
#include "kit/OvraResourceManager.h"

#include "EventLoopWait.h"
#include "KitTestSupport.h"
#include "RecordingCallback.h"
#include "ScriptedPackageSource.h"
#include "TestDeployment.h"
#include "TestThreads.h"
#include "host/ZPluginLoader.h"
#include "ovraoleauto.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using ovratest::RecordingCallback;
using ovratest::RequestThread;
using ovratest::ScriptedPackageSource;
using ovratest::ThreadKind;

const char kConfig[] = "zwebaideployjson";
constexpr int kResources = 12;
constexpr int kPackages = 8;
// "" keeps the key in force; "arm64" selects other packages; "none" matches nothing.
const char* const kArchitectures[] = {"x86", "arm64", "", "none"};
const OvraModelLoadMode kModes[] = {OvraModelLoadDownloadAllowed, OvraModelLoadInstalledOnly,
                                    static_cast<OvraModelLoadMode>(7)};

// Unanswered requests a thread may have; at the cap it makes no calls.
constexpr long kBacklog = 256;
// No answer for this long while answers are outstanding fails the test.
constexpr qint64 kNoProgressMs = 60000;
// Every answer in after requests stop, four copies of the test running at
// once; the sanitizers make every call several times slower.
#if (defined(OVRA_TSAN) && OVRA_TSAN) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr qint64 kSettleBoundMs = 15000;
#else
constexpr qint64 kSettleBoundMs = 5000;
#endif
// Backstop of the waits for answers that keep coming but never all arrive.
constexpr int kSettleBackstopMs = 300000;

QString packageName(int i) { return QStringLiteral("p%1").arg(i); }

std::string resourceName(int i) { return "R" + std::to_string(i); }

// Each resource has one to three packages for "x86" and others for "arm64";
// every third is an openvino resource with a "default" entry.
std::string catalogJson()
{
    auto entry = [](const char* engine, int first, int count) {
        std::string packages;
        for (int k = 0; k < count; ++k)
            packages += (k ? ",\"" : "\"") + packageName((first + k) % kPackages).toStdString() + "\"";
        return std::string("{\"engine\":\"") + engine + "\",\"runtimeconfig\":\"r.json\",\"resource\":[" + packages +
               "]}";
    };
    std::string json = "{";
    for (int i = 0; i < kResources; ++i) {
        const char* engine = i % 3 == 0 ? "openvino" : "tnn";
        json += (i ? ",\"" : "\"") + resourceName(i) + "\":{\"windows\":{\"x86\":" + entry(engine, i, 1 + i % 3) +
                ",\"arm64\":" + entry("ncnn", i + 3, 1 + (i + 1) % 3) + ",\"default\":" + entry("tflite", i + 5, 1) +
                "}}";
    }
    return json + "}";
}

int stressSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("OVRA_STRESS_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 15;
}

struct Counters {
    std::atomic<long> pathQueries{0};
    std::atomic<long> pathsFound{0};
    std::atomic<long> loads{0};
    std::atomic<long> loadsFromApplicationThread{0};
    std::atomic<long> loadsStartFailed{0}; // S_FALSE: parked, download not started, answered with failure
    std::atomic<long> loadsWithoutCallback{0};
    std::atomic<long> architectureChanges{0};
    std::atomic<long> architectureReloadsOk{0};
    std::atomic<long> loadModeChanges{0};
    std::atomic<long> managersMade{0};
    std::atomic<long> configRemovals{0};
    std::atomic<long> packageRemovals{0};
};

// When the last answer arrived, for every thread; and whether the test gave
// up waiting. Thread contract: any thread.
class Progress {
public:
    void answered() { last_.store(nowMs()); }
    qint64 quietMs() const { return nowMs() - last_.load(); }
    void giveUp() { gaveUp_.store(true); }
    // Waiting any longer is pointless: the test gave up, or nothing moves.
    bool stalled() const { return gaveUp_.load() || quietMs() > kNoProgressMs; }

private:
    static qint64 nowMs()
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    std::atomic<qint64> last_{nowMs()};
    std::atomic<bool> gaveUp_{false};
};

// One accepted request and the thread that made it.
struct Request {
    std::string name;
    QThread* thread = nullptr;
    std::unique_ptr<RecordingCallback> callback;
};

// What one requesting thread does until the deadline; then it waits for its
// own answers (RequestThread, until settled() or the test stalls).
class Requester {
public:
    Requester(OvraResourceManager* shared, Counters& counters, Progress& progress, quint32 seed,
              QDeadlineTimer deadline)
        : shared_(shared), counters_(counters), progress_(progress), random_(seed), deadline_(deadline)
    {
    }

    void run()
    {
        QEventLoop loop; // gives a plain std::thread its event dispatcher
        QTimer tick;     // wakes a wait at the cap, so that the deadline is seen
        tick.start(5);
        while (!deadline_.hasExpired()) {
            if (belowCap()) {
                step();
                loop.processEvents(QEventLoop::AllEvents);
            } else {
                loop.processEvents(QEventLoop::WaitForMoreEvents);
            }
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // Read from any thread.
    long accepted() const { return accepted_.load(); }
    long answered() const { return answered_.load(); }
    bool belowCap() const { return accepted() - answered() < kBacklog; }

    // In the requesting thread, or once it has ended.
    bool settled() const
    {
        if (answered() < accepted())
            return false;
        for (const Request& r : requests_) {
            if (r.callback->answerCount() == 0 || r.callback->extraRefs() != 0)
                return false;
        }
        return true;
    }

    const std::vector<Request>& requests() const { return requests_; }

    // One random call on the shared manager (or a new one).
    void step()
    {
        const int op = pick(100);
        if (op < 35)
            queryPaths(shared_);
        else if (op < 70)
            load(shared_);
        else if (op < 78)
            setArchitecture();
        else if (op < 86)
            setLoadMode();
        else if (op < 93)
            shortLivedManager();
        else
            loadWithoutCallback();
    }

    void queryPaths(IOvraResourceManager* manager)
    {
        SAFEARRAY* folders = nullptr;
        BSTR runConfig = nullptr;
        counters_.pathQueries++;
        if (manager->GetResourcePaths(randomName().c_str(), &folders, &runConfig)) {
            counters_.pathsFound++;
            EXPECT_NE(folders, nullptr);
            EXPECT_NE(runConfig, nullptr);
            SafeArrayDestroy(folders);
            SysFreeString(runConfig);
        }
    }

    void load(IOvraResourceManager* manager)
    {
        Request r;
        r.name = randomName();
        r.thread = QThread::currentThread();
        r.callback = std::make_unique<RecordingCallback>();
        r.callback->setOnAnswer([this](const ovratest::RecordedAnswer&) {
            answered_++;
            progress_.answered();
        });
        accepted_++;
        const HRESULT hr = manager->LoadResource(r.name.c_str(), r.callback.get());
        counters_.loads++;
        if (r.thread == QCoreApplication::instance()->thread())
            counters_.loadsFromApplicationThread++;
        if (hr == S_FALSE)
            counters_.loadsStartFailed++;
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << "LoadResource returned " << hr;
        requests_.push_back(std::move(r));
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    // Mostly catalogue names, sometimes one the catalogue lacks.
    std::string randomName() { return pick(10) == 0 ? "unknown" : resourceName(pick(kResources)); }

    void setArchitecture()
    {
        counters_.architectureChanges++;
        if (shared_->SetArchitecture(kArchitectures[pick(4)]))
            counters_.architectureReloadsOk++;
    }

    void setLoadMode()
    {
        counters_.loadModeChanges++;
        shared_->SetLoadMode(kModes[pick(3)]);
    }

    // A manager of its own: a request or two, then its final Release while
    // the downloads are still under way.
    void shortLivedManager()
    {
        OvraResourceManager* manager = ovratest::createManager();
        counters_.managersMade++;
        const int n = 1 + pick(2);
        for (int i = 0; i < n; ++i)
            load(manager);
        if (pick(2) == 0)
            queryPaths(manager);
        EXPECT_EQ(manager->Release(), 0u);
    }

    void loadWithoutCallback()
    {
        counters_.loadsWithoutCallback++;
        const HRESULT hr = shared_->LoadResource(randomName().c_str(), nullptr);
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << "LoadResource returned " << hr;
    }

    OvraResourceManager* shared_;
    Counters& counters_;
    Progress& progress_;
    std::mt19937 random_;
    QDeadlineTimer deadline_;
    std::vector<Request> requests_;
    std::atomic<long> accepted_{0};
    std::atomic<long> answered_{0}; // by the callbacks, in whichever thread answers
};

// What has not come to an end, for a test that stopped waiting.
std::string outstanding(const std::vector<const Requester*>& all, OvraResourceManager* shared,
                        const ScriptedPackageSource& source, int loadersAtStart)
{
    std::string text = "outstanding:";
    for (size_t t = 0; t < all.size(); ++t) {
        const bool own = t + 1 == all.size();
        text += "\n  " + (own ? std::string("application thread") : "thread " + std::to_string(t)) + ": " +
                std::to_string(all[t]->accepted() - all[t]->answered()) + " unanswered of " +
                std::to_string(all[t]->accepted());
    }
    const QStringList held = source.pending();
    text += "\n  download requests in flight: " + std::to_string(OvraResourceDownload::instance()->requestCount()) +
            "; loaders alive: " + std::to_string(ZPluginLoader::instancesAlive() - loadersAtStart) +
            "\n  fetches held by the source: " + std::to_string(held.size()) +
            (held.isEmpty() ? std::string()
                             : " (" + held.mid(0, 8).join(',').toStdString() + (held.size() > 8 ? ",...)" : ")")) +
            "\n  requests parked on the shared manager: " + std::to_string(shared->parkedRequestCount()) +
            "; configuration download running: " + (shared->isConfigDownloading() ? "yes" : "no");
    return text;
}

TEST(StressTest, MixedCallsFromManyThreadsAreAllAnsweredOnceAndReturnEveryReference)
{
    ovratest::TestDeployment deployment;
    ScriptedPackageSource source;
    const int loadersAtStart = ZPluginLoader::instancesAlive();

    auto putBackConfiguration = [&deployment] {
        deployment.writeCatalog(catalogJson());
        deployment.writeRunConfig("r.json");
    };
    ScriptedPackageSource::Script config;
    config.onSuccess = [&](const QString&) { putBackConfiguration(); };
    source.script(kConfig, config);
    for (int i = 0; i < kPackages; ++i)
        source.script(packageName(i), ScriptedPackageSource::Answer::Success);
    ScriptedPackageSource::Randomness randomness;
    randomness.seed = 20240611;
    randomness.immediate = 2;
    randomness.later = 5;
    randomness.held = 3;
    randomness.failurePercent = 10;
    source.randomize(randomness);
    putBackConfiguration();

    // What the requesting threads share. On a failed wait it is all left
    // alive, since those threads and late answers may still use it.
    struct Run {
        Counters counters;
        Progress progress;
        std::vector<std::unique_ptr<Requester>> requesters; // the application thread's last
        std::vector<std::unique_ptr<RequestThread>> threads;
    };
    auto run = std::make_unique<Run>();
    Counters& counters = run->counters;
    Progress& progress = run->progress;
    OvraResourceManager* shared = ovratest::createManager();
    counters.managersMade++;
    const int seconds = stressSeconds();
    QElapsedTimer clock;
    clock.start();
    const QDeadlineTimer deadline(qint64(seconds) * 1000);

    const ThreadKind kinds[] = {ThreadKind::QtWorker, ThreadKind::StdThread, ThreadKind::QtWorker,
                                ThreadKind::StdThread, ThreadKind::QtWorker, ThreadKind::StdThread};
    quint32 seed = 1;
    for (ThreadKind kind : kinds) {
        run->requesters.push_back(std::make_unique<Requester>(shared, counters, progress, seed++, deadline));
        Requester* r = run->requesters.back().get();
        Progress* p = &progress;
        run->threads.push_back(std::make_unique<RequestThread>(
            kind, [r] { r->run(); }, [r, p] { return r->settled() || p->stalled(); }, kSettleBackstopMs));
    }

    // The application thread asks too, releases held fetches, and takes
    // packages away so that fetches keep happening.
    run->requesters.push_back(std::make_unique<Requester>(shared, counters, progress, seed++, deadline));
    Requester& own = *run->requesters.back();
    std::mt19937 random(seed++);
    QEventLoop loop;
    QElapsedTimer sinceConfigChange;
    sinceConfigChange.start();
    while (!deadline.hasExpired()) {
        const int op = std::uniform_int_distribution<int>(0, 99)(random);
        if (op < 20) {
            if (own.belowCap())
                own.load(shared);
        } else if (op < 30) {
            own.queryPaths(shared);
        } else if (op < 50) {
            source.releaseAll();
        } else if (op < 52) {
            deployment.removePackage(packageName(std::uniform_int_distribution<int>(0, kPackages - 1)(random)));
            counters.packageRemovals++;
        }
        if (sinceConfigChange.elapsed() > 300) {
            if (QDir(deployment.packageDir(kConfig)).exists()) {
                deployment.removePackage(kConfig);
                counters.configRemovals++;
            } else {
                putBackConfiguration();
            }
            sinceConfigChange.restart();
        }
        loop.processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    const qint64 requestMs = clock.elapsed();
    std::vector<const Requester*> all;
    for (const auto& r : run->requesters)
        all.push_back(r.get());
    long unansweredAtStop = 0;
    for (const Requester* r : all)
        unansweredAtStop += r->accepted() - r->answered();
    const size_t downloadsAtStop = OvraResourceDownload::instance()->requestCount();

    // No new requests now: answer what is held until every thread has its
    // answers, for as long as answers keep coming.
    bool stalled = false;
    auto allFinished = [&] {
        source.releaseAll();
        bool done = own.settled();
        for (const auto& t : run->threads)
            done = t->join(0) && done;
        if (!done && progress.stalled())
            stalled = true;
        return done || stalled;
    };
    const bool ended = ovratest::waitUntil(allFinished, kSettleBackstopMs);
    const qint64 settleMs = clock.elapsed() - requestMs;
    std::printf("stress: %d s of requests (%lld ms), %s %lld ms (bound %lld ms), %lld ms in all; "
                "at the stop %ld unanswered, %zu downloads in flight; %zu requesting threads + the application "
                "thread, at most %ld unanswered each\n",
                seconds, static_cast<long long>(requestMs), ended && !stalled ? "settled in" : "gave up after",
                static_cast<long long>(settleMs),
                static_cast<long long>(kSettleBoundMs), static_cast<long long>(clock.elapsed()), unansweredAtStop,
                downloadsAtStop, run->threads.size(), kBacklog);
    if (!ended || stalled) {
        ADD_FAILURE() << (stalled ? "no answer for " + std::to_string(kNoProgressMs) + " ms"
                                  : "answers kept coming but did not all arrive within " +
                                        std::to_string(kSettleBackstopMs) + " ms")
                      << "; " << outstanding(all, shared, source, loadersAtStart);
        // Threads may still run and answers may still arrive: leave everything
        // they could touch alive rather than crash in the teardown.
        progress.giveUp();
        (void)run.release();
        return;
    }
    EXPECT_LE(settleMs, kSettleBoundMs) << "answers took too long to arrive after requests stopped";
    for (const auto& t : run->threads)
        EXPECT_TRUE(t->satisfied()) << "a thread's answers did not all arrive";

    long answers = 0;
    long successes = 0;
    for (size_t t = 0; t < all.size(); ++t) {
        for (const Request& r : all[t]->requests()) {
            SCOPED_TRACE(testing::Message() << "thread " << t << ", request " << r.name);
            const auto recorded = r.callback->answers();
            ASSERT_EQ(recorded.size(), 1u) << "answered " << recorded.size() << " times";
            EXPECT_EQ(recorded[0].thread, r.thread) << "answered in another thread";
            EXPECT_EQ(recorded[0].name, r.name);
            EXPECT_EQ(r.callback->extraRefs(), 0) << "a reference was kept";
            if (recorded[0].success) {
                ++successes;
                EXPECT_FALSE(recorded[0].paths.empty());
                for (const QString& path : recorded[0].paths)
                    EXPECT_FALSE(path.isEmpty());
            }
            ++answers;
        }
    }

    EXPECT_EQ(shared->parkedRequestCount(), 0u);
    EXPECT_FALSE(shared->isConfigDownloading());
    EXPECT_EQ(shared->Release(), 0u);
    EXPECT_TRUE(ovratest::waitUntil([&] {
        source.releaseAll();
        return ZPluginLoader::instancesAlive() == loadersAtStart &&
               OvraResourceDownload::instance()->requestCount() == 0;
    })) << "loaders or download requests left";
    EXPECT_TRUE(source.unexpectedFetches().isEmpty());
    EXPECT_EQ(answers, counters.loads.load());

    std::printf("stress: path queries %ld (found %ld); loads %ld (application thread %ld, S_FALSE %ld), answered %ld "
                "(success %ld); loads without callback %ld\n",
                counters.pathQueries.load(), counters.pathsFound.load(), counters.loads.load(),
                counters.loadsFromApplicationThread.load(), counters.loadsStartFailed.load(), answers, successes,
                counters.loadsWithoutCallback.load());
    std::printf("stress: SetArchitecture %ld (reload ok %ld); SetLoadMode %ld; managers made %ld; configuration "
                "removed %ld times; packages removed %ld times; fetches %d\n",
                counters.architectureChanges.load(), counters.architectureReloadsOk.load(),
                counters.loadModeChanges.load(), counters.managersMade.load(), counters.configRemovals.load(),
                counters.packageRemovals.load(), source.totalFetches());
}

} // namespace
