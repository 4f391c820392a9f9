// LoadResource of an installed resource from a worker thread (this
// benchmark's thread, running its own event loop), from the request to the
// answer in that thread, against a bare queued round trip with the same
// argument types between the same two threads. The application thread runs
// the QCoreApplication event loop; a package source that serves installed
// packages answers the loader. One request in flight, and 64.
//
// OVRA_BENCH_LOAD_ONLY=ours (or =limit) runs that side alone, for profiling
// each side's cost per request; such a run reports no ratio (0) and says so
// in its label, and prints on stderr how many requests each side answered.
#include "AnswerCounter.h"
#include "BenchEnvironment.h"
#include "BenchFailures.h"
#include "InstalledPackageSource.h"
#include "InterleavedPair.h"
#include "RoundTripEcho.h"

#include "delivery/OvraResourceDownload.h"
#include "delivery/ZResourceTaskInvoker.h"
#include "host/ZPluginLoader.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

// Runs `loop` until `counter` has its answers. A watchdog, looking twice a
// second, ends a wait in which no answer came for two seconds: the benchmark
// then fails instead of hanging.
class AnswerWait {
public:
    AnswerWait()
    {
        watchdog_.setInterval(500);
        QObject::connect(&watchdog_, &QTimer::timeout, [this] {
            if (!counter_ || counter_->awaited())
                return;
            if (counter_->answers() != seen_) {
                seen_ = counter_->answers();
                sinceProgress_.restart();
            } else if (sinceProgress_.elapsed() >= kStallMs) {
                stalled_ = true;
                loop_.quit();
            }
        });
        watchdog_.start();
    }

    QEventLoop* loop() { return &loop_; }

    bool wait(AnswerCounter& counter)
    {
        counter_ = &counter;
        seen_ = counter.answers();
        sinceProgress_.start();
        if (!counter.awaited())
            loop_.exec();
        // The invokers' deferred deletions belong to the request's cost.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return counter.awaited() && !stalled_;
    }

private:
    static constexpr qint64 kStallMs = 2000;

    QEventLoop loop_;
    QTimer watchdog_;
    QElapsedTimer sinceProgress_;
    AnswerCounter* counter_ = nullptr;
    int seen_ = 0;
    bool stalled_ = false;
};

// The echo lives, and dies, in the application thread: deleted there, it is
// never deleted while that thread still returns from its last call.
struct EchoOnApplicationThread {
    explicit EchoOnApplicationThread(const std::vector<QString>& folders)
    {
        BenchEnvironment::onApplicationThread([&] { echo = new RoundTripEcho(folders); });
    }
    ~EchoOnApplicationThread()
    {
        BenchEnvironment::onApplicationThread([this] { delete echo; });
    }
    RoundTripEcho* echo = nullptr;
};

// Processes this thread's events until `done` holds, for at most `ms`.
template <class Pred>
bool settle(Pred done, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void BM_LoadResource(benchmark::State& state)
{
    const int inFlight = int(state.range(0));
    BenchEnvironment& env = BenchEnvironment::instance();
    if (env.failed() || !env.useCatalog(1000)) {
        state.SkipWithError("no deployment");
        return;
    }
    const BenchEnvironment::Resource& resource = env.installedResource(1);
    InstalledPackageSource source;
    ManagerRef manager;
    AnswerCounter ours(int(resource.packages.size()));
    AnswerCounter bare(int(resource.packages.size()));

    // The bare round trip: the same argument types both ways, an invoker
    // of its own in this thread as the receiver.
    std::vector<QString> folders;
    for (const std::string& p : resource.packages)
        folders.push_back(QDir::toNativeSeparators(env.deployment().packageDir(QString::fromStdString(p))));
    std::vector<std::string> packages = resource.packages;
    EchoOnApplicationThread echoHolder(folders);
    RoundTripEcho& echo = *echoHolder.echo;
    ZResourceTaskInvoker bareInvoker(nullptr);
    bareInvoker.setCallback(&bare);

    const QByteArray only = qgetenv("OVRA_BENCH_LOAD_ONLY");
    const bool runOurs = only != "limit";
    const bool runLimit = only != "ours";

    AnswerWait wait;
    const int loadersAtStart = ZPluginLoader::instancesAlive();
    InterleavedPair pair;
    for (auto _ : state) {
        pair.round(
            inFlight == 1 ? 32 : 2,
            [&] {
                if (!runOurs)
                    return true;
                ours.expect(inFlight, wait.loop());
                for (int i = 0; i < inFlight; ++i) {
                    if (manager->LoadResource(resource.name.c_str(), &ours) != S_OK)
                        return false;
                }
                return wait.wait(ours);
            },
            [&] {
                if (!runLimit)
                    return true;
                bare.expect(inFlight, wait.loop());
                for (int i = 0; i < inFlight; ++i) {
                    if (!QMetaObject::invokeMethod(&echo, "loadPlugin", Qt::QueuedConnection,
                                                   Q_ARG(std::string, resource.name),
                                                   Q_ARG(std::vector<std::string>, packages),
                                                   Q_ARG(OvraModelLoadMode, OvraModelLoadDownloadAllowed),
                                                   Q_ARG(ZResourceTaskInvoker*, &bareInvoker)))
                        return false;
                }
                return wait.wait(bare);
            });
    }
    // Every reference and every loader returned before the figures count.
    const bool settled = settle([&] {
        if (ours.extraRefs() != 0 || ZPluginLoader::instancesAlive() != loadersAtStart)
            return false;
        // The download object's table belongs to the application thread.
        size_t requests = 1;
        BenchEnvironment::onApplicationThread([&] { requests = OvraResourceDownload::instance()->requestCount(); });
        return requests == 0;
    });
    bareInvoker.setCallback(nullptr);
    if (ours.wrongAnswers() || bare.wrongAnswers() || !settled)
        BenchFailures::fail(state, "BM_LoadResource", "wrong answer, or a reference or loader left behind");
    pair.report(state, "BM_LoadResource", inFlight);
    if (!runOurs || !runLimit) {
        state.counters["ratio"] = 0.0;
        state.counters[runOurs ? "limit_ns" : "ours_ns"] = 0.0;
        state.SetLabel(runOurs ? "ours only, no ratio" : "limit only, no ratio");
        std::fprintf(stderr, "BM_LoadResource/%d: %d requests answered (ours), %d (limit)\n", inFlight, ours.answers(),
                     bare.answers());
    }
    state.counters["fetches_per_request"] = ours.answers() ? double(source.fetches()) / double(ours.answers()) : 0.0;
}

BENCHMARK(BM_LoadResource)->ArgName("in_flight")->Arg(1)->Arg(64)->MinTime(0.5)->UseRealTime()->Repetitions(3)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

} // namespace
