// GetResourcePaths against the file-system tests it must make (one stat per
// package folder and one for the run-configuration file) and the strings it
// must build (a UTF-16 BSTR per path); then the same call from 1, 2, 4 and
// 8 threads at once.
#include "BenchEnvironment.h"
#include "BenchFailures.h"
#include "InterleavedPair.h"
#include "ThreadCrew.h"

#include "host/zpluginconfig.h"
#include "ovraoleauto.h"

#include <QString>

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// What GetResourcePaths needs to do for a resource whose package list is
// already known: test each folder and the file, and build the answer's
// strings. Results are freed as the caller of GetResourcePaths frees them.
class BarePaths {
public:
    explicit BarePaths(const BenchEnvironment::Resource& resource)
    {
        const std::string root = zpluginconfig::pluginRootPath().toStdString() + "/";
        for (const std::string& package : resource.packages)
            folders_.push_back(root + package);
        runConfig_ = root + "zwebaideployjson/runconfig/" + resource.runtimeConfig;
    }

    bool operator()() const
    {
        BSTR strings[8];
        size_t made = 0;
        bool ok = true;
        for (const std::string& folder : folders_) {
            struct stat st;
            if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                ok = false;
                break;
            }
            strings[made++] = toBstr(folder);
        }
        struct stat st;
        if (ok && ::stat(runConfig_.c_str(), &st) == 0)
            strings[made++] = toBstr(runConfig_);
        else
            ok = false;
        for (size_t i = 0; i < made; ++i)
            SysFreeString(strings[i]);
        return ok;
    }

private:
    static BSTR toBstr(const std::string& utf8)
    {
        const QString text = QString::fromUtf8(utf8.data(), int(utf8.size()));
        return SysAllocStringLen(text.utf16(), UINT(text.size()));
    }

    std::vector<std::string> folders_;
    std::string runConfig_;
};

bool askPaths(OvraResourceManager* manager, const std::string& name, size_t expected)
{
    SAFEARRAY* folders = nullptr;
    BSTR runConfig = nullptr;
    if (!manager->GetResourcePaths(name.c_str(), &folders, &runConfig))
        return false;
    const bool ok = folders && folders->rgsabound[0].cElements == expected && SysStringLen(runConfig) > 0;
    SafeArrayDestroy(folders);
    SysFreeString(runConfig);
    return ok;
}

void BM_ResourcePaths(benchmark::State& state)
{
    BenchEnvironment& env = BenchEnvironment::instance();
    if (env.failed() || !env.useCatalog(1000)) {
        state.SkipWithError("no deployment");
        return;
    }
    const BenchEnvironment::Resource& resource = env.installedResource(int(state.range(0)));
    ManagerRef manager;
    const BarePaths bare(resource);
    InterleavedPair pair;
    for (auto _ : state) {
        pair.round(
            64, [&] { return askPaths(manager.get(), resource.name, resource.packages.size()); },
            [&] { return bare(); });
    }
    pair.report(state, "BM_ResourcePaths");
}
BENCHMARK(BM_ResourcePaths)->ArgName("packages")->Arg(1)->Arg(2)->Arg(4)->MinTime(0.5)->Repetitions(3)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// Throughput of concurrent GetResourcePaths calls (a resource of 2
// packages) from 1, 2, 4 and 8 threads, the thread counts taking turns; and,
// in the same rounds, of the bare file-system tests of the same resource,
// which shows what the machine's file system allows.
void BM_ResourcePathsThreads(benchmark::State& state)
{
    BenchEnvironment& env = BenchEnvironment::instance();
    if (env.failed() || !env.useCatalog(1000)) {
        state.SkipWithError("no deployment");
        return;
    }
    const BenchEnvironment::Resource& resource = env.installedResource(2);
    ManagerRef manager;
    const BarePaths bare(resource);
    const int counts[] = {1, 2, 4, 8};
    ThreadCrew crew(8, [&](int64_t ops) {
        bool ok = true;
        for (int64_t i = 0; i < ops; ++i)
            ok = askPaths(manager.get(), resource.name, 2) && ok;
        return ok;
    });
    ThreadCrew bareCrew(8, [&](int64_t ops) {
        bool ok = true;
        for (int64_t i = 0; i < ops; ++i)
            ok = bare() && ok;
        return ok;
    });
    // Each thread's share of a round: about 10 ms at one thread.
    const int64_t opsPerThread = 2000;
    double seconds[4] = {0, 0, 0, 0};
    double bareSeconds[4] = {0, 0, 0, 0};
    bool ok = true;
    int first = 0;
    for (auto _ : state) {
        for (int k = 0; k < 4; ++k) {
            const int c = (first + k) % 4;
            const ThreadCrew::Result r = crew.run(counts[c], opsPerThread);
            const ThreadCrew::Result b = bareCrew.run(counts[c], opsPerThread);
            seconds[c] += r.seconds;
            bareSeconds[c] += b.seconds;
            ok = ok && r.ok && b.ok;
        }
        first = (first + 1) % 4;
    }
    if (!ok)
        BenchFailures::fail(state, "BM_ResourcePathsThreads", "wrong answer");
    const double calls = double(state.iterations()) * double(opsPerThread);
    for (int c = 0; c < 4; ++c) {
        const std::string n = std::to_string(counts[c]);
        state.counters["ops_per_s_" + n] = calls * counts[c] / seconds[c];
        state.counters["bare_ops_per_s_" + n] = calls * counts[c] / bareSeconds[c];
        if (c > 0) {
            state.counters["speedup_" + n] = seconds[0] * counts[c] / seconds[c];
            state.counters["bare_speedup_" + n] = bareSeconds[0] * counts[c] / bareSeconds[c];
        }
    }
}
// Each iteration is one round of all four thread counts; a fixed number of
// them, since this thread only waits meanwhile.
BENCHMARK(BM_ResourcePathsThreads)->Iterations(12)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
