// ovra_bench_report BENCH.json MEMORY.json OUT.md: writes the benchmark
// report (docs/benchmarks.md) from the JSON of one ovra_bench run
// (--benchmark_format=json) and of ovra_bench_memory. Every row sets our
// figure beside the limit measured in the same run, with the ratio, the
// goal and whether it was met. Rows whose benchmark is absent from the run
// are left out, and the report says so.
#include <json/reader.h>
#include <json/value.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool readJson(const std::string& path, Json::Value& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    Json::Reader reader;
    return reader.parse(s.data(), s.data() + s.size(), out, false) && out.isObject();
}

std::string format(const char* pattern, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

// A duration in ns, in the unit that suits it.
std::string duration(double ns)
{
    if (ns >= 1e6)
        return format("%.2f ms", ns / 1e6);
    if (ns >= 1e3)
        return format("%.2f µs", ns / 1e3);
    return format("%.0f ns", ns);
}

std::string rate(double perSecond, const char* unit)
{
    if (perSecond >= 1e6)
        return format("%.2f M", perSecond / 1e6) + unit;
    if (perSecond >= 1e3)
        return format("%.1f k", perSecond / 1e3) + unit;
    return format("%.0f ", perSecond) + unit;
}

// The figures of each benchmark of the run: its median row when it was
// repeated, else its one row; by name without the settings Google
// Benchmark appends ("/min_time:...", "/repeats:...", "/iterations:...",
// "/real_time").
std::map<std::string, Json::Value> medians(const Json::Value& run)
{
    std::map<std::string, Json::Value> out;
    std::map<std::string, bool> fromMedian;
    for (const Json::Value& b : run["benchmarks"]) {
        const bool median = b["aggregate_name"].asString() == "median";
        if (!median && b["run_type"].asString() != "iteration")
            continue;
        std::string name = b["run_name"].asString();
        for (const char* setting : {"/min_time:", "/repeats:", "/iterations:", "/real_time"}) {
            const size_t at = name.find(setting);
            if (at != std::string::npos)
                name.erase(at, name.find('/', at + 1) - at);
        }
        if (median || !fromMedian[name])
            out[name] = b;
        fromMedian[name] = fromMedian[name] || median;
    }
    return out;
}

// The SHA-256 tool of the fetch benchmark's second limit, from its label.
std::string hashTool(const Json::Value& b)
{
    const std::string label = b["label"].asString();
    return label.find("openssl") != std::string::npos ? "`openssl dgst -sha256`" : "`sha256sum`";
}

struct Row {
    std::string what;
    std::string ours;
    std::string limit;
    std::string ratio;
    std::string goal;
    std::string verdict;
};

std::string cell(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s BENCH.json MEMORY.json OUT.md\n", argv[0]);
        return 2;
    }
    Json::Value run;
    Json::Value memory;
    if (!readJson(argv[1], run)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const bool haveMemory = readJson(argv[2], memory);
    const Json::Value& context = run["context"];
    const int cores = std::atoi(context["ovra_nproc"].asString().c_str());
    const std::map<std::string, Json::Value> m = medians(run);
    std::vector<Row> rows;
    std::vector<std::string> absent;
    std::vector<std::string> failed;

    auto find = [&](const std::string& name) -> const Json::Value* {
        const auto it = m.find(name);
        if (it == m.end()) {
            absent.push_back(name);
            return nullptr;
        }
        if (it->second.isMember("failed") && it->second["failed"].asDouble() > 0)
            failed.push_back(name);
        return &it->second;
    };
    // A time row: ours and the limit in ns per operation, ratio ours/limit.
    auto timeRow = [&](const std::string& name, const std::string& what, double goal, const std::string& whyMissed) {
        const Json::Value* b = find(name);
        if (!b)
            return;
        const double ratio = (*b)["ratio"].asDouble();
        const bool met = ratio <= goal;
        rows.push_back({what, duration((*b)["ours_ns"].asDouble()), duration((*b)["limit_ns"].asDouble()),
                        format("%.2f×", ratio), format("≤ %.1f×", goal),
                        met ? "met" : "missed" + (whyMissed.empty() ? std::string() : ": " + whyMissed)});
    };

    for (int packages : {1, 2, 4})
        timeRow("BM_ResourcePaths/packages:" + std::to_string(packages),
                "`GetResourcePaths`, resource of " + std::to_string(packages) + " installed package" +
                    (packages > 1 ? "s" : "") + " (limit: " + std::to_string(packages) +
                    " folder stat" + (packages > 1 ? "s" : "") + " + 1 file stat + the same strings)",
                1.2, "");

    if (const Json::Value* b = find("BM_ResourcePathsThreads")) {
        const double speedup = (*b)["speedup_8"].asDouble();
        std::string verdict;
        if (cores < 8)
            verdict = "no verdict: " + std::to_string(cores) + " cores, fewer than 8 threads";
        else if (speedup >= 6.0)
            verdict = "met";
        else if ((*b)["bare_speedup_8"].asDouble() < 6.0)
            verdict = "missed: the bare file-system tests scale no better here (" +
                      format("%.2f×", (*b)["bare_speedup_8"].asDouble()) +
                      "); see the load average above";
        else
            verdict = "missed";
        rows.push_back({"`GetResourcePaths` from 8 threads at once, throughput (limit: 1 thread); 2 and 4 threads: " +
                            format("%.2f×", (*b)["speedup_2"].asDouble()) + ", " +
                            format("%.2f×", (*b)["speedup_4"].asDouble()) +
                            "; the bare file-system tests alone, same rounds: " +
                            format("%.2f×", (*b)["bare_speedup_8"].asDouble()) + " at 8 threads",
                        rate((*b)["ops_per_s_8"].asDouble(), "calls/s"),
                        rate((*b)["ops_per_s_1"].asDouble(), "calls/s"), format("%.2f×", speedup), "≥ 6×", verdict});
    }

    timeRow("BM_FindEntry", "`FindEntry` under both read locks (limit: bare map lookup and copy), 1,000 resources",
            2.0, "");

    for (int resources : {100, 1000, 10000}) {
        const std::string n = resources == 100 ? "100" : resources == 1000 ? "1,000" : "10,000";
        timeRow("BM_ReloadCatalog/resources:" + std::to_string(resources),
                "`ReloadCatalog`, " + n +
                    " resources (limit: read + Base64 decode + decrypt + `Json::Reader::parse` of the same file)",
                1.3, "");
    }

    const std::string loadWhy =
        "the request's own steps (invoker, loader, two queued hops on the application thread, three folder "
        "tests) cost more than the round trip itself; see the notes";
    timeRow("BM_LoadResource/in_flight:1",
            "`LoadResource` from a worker thread, request to answer, 1 in flight (limit: bare queued round trip)", 1.5,
            loadWhy);
    timeRow("BM_LoadResource/in_flight:64",
            "`LoadResource` from a worker thread, request to answer, 64 in flight, per request (limit: the same)",
            1.5, loadWhy);

    for (const char* format_ : {"tar.gz", "tar.zst"}) {
        const std::string name = std::string("BM_Fetch/format:") + (std::string(format_) == "tar.gz" ? "0" : "1");
        const auto it = m.find(name);
        if (it == m.end())
            continue;
        const Json::Value& b = it->second;
        if (b.isMember("failed") && b["failed"].asDouble() > 0)
            failed.push_back(name);
        const double ours = b["ours_bytes_per_s"].asDouble();
        for (const char* limit : {"pipe", "hash"}) {
            const double other = b[std::string(limit) + "_bytes_per_s"].asDouble();
            const double ratio = other > 0 ? ours / other : 0;
            rows.push_back({std::string("fetch + verify + unpack + install, 50 MB ") + format_ +
                                " package from nginx on loopback (limit: " +
                                (std::string(limit) == "pipe" ? "curl piped into bsdtar"
                                                              : "curl into a file + " + hashTool(b) + " of it") +
                                ")",
                            rate(ours, "B/s"), rate(other, "B/s"), ::format("%.2f×", ratio), "≥ 0.8× throughput",
                            ratio >= 0.8 ? "met"
                            : std::string(limit) == "pipe"
                                ? "missed: the client verifies the whole archive before it unpacks any of it "
                                  "(download with SHA-256 into a file, then unpack), where the pipe unpacks bytes "
                                  "as they arrive, unverified, in a second process at the same time"
                                : "missed"});
        }
    }
    const bool haveFetch = m.count("BM_Fetch/format:0") || m.count("BM_Fetch/format:1");
    bool loadMissed = false;
    for (const Row& r : rows)
        loadMissed = loadMissed || (r.what.rfind("`LoadResource`", 0) == 0 && r.verdict.rfind("missed", 0) == 0);

    if (haveMemory) {
        const double json = memory["json_bytes"].asDouble();
        const double peak = memory["peak_rss_increase"].asDouble();
        const double held = memory["heap_held"].asDouble();
        rows.push_back({"peak resident memory of a manager loading a 10,000-resource catalogue (limit: size of the "
                        "decrypted JSON)",
                        format("%.1f MB", peak / 1e6), format("%.2f MB", json / 1e6), format("%.1f×", peak / json),
                        "report", "reported"});
        rows.push_back({"heap the manager holds afterwards, same catalogue (limit: size of the decrypted JSON)",
                        format("%.2f MB", held / 1e6), format("%.2f MB", json / 1e6), format("%.2f×", held / json),
                        "report", "reported"});
    }

    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << "# Benchmarks\n\n"
        << "Written by `scripts/bench.sh` from one run of the benchmark suite (`benchmarks/`, Google Benchmark, "
           "Release build). Do not edit by hand.\n\n"
        << "- Date: " << context["ovra_date"].asString() << "\n"
        << "- CPU: " << context["ovra_cpu_model"].asString() << ", " << context["ovra_nproc"].asString()
        << " cores usable (`nproc`)\n"
        << "- Load average when the run started: " << context["ovra_load_average"].asString() << "\n"
        << "- Temporary folder: `" << context["ovra_tmp_dir"].asString() << "`, "
        << context["ovra_tmp_fs"].asString() << " (set `OVRA_BENCH_TMPDIR` for another)\n\n"
        << "Each figure and its limit are measured in the same process, in alternating blocks (the order flipping "
           "every round), so that machine noise falls on both; each is the median of the repetitions. Ratio = ours "
           "/ limit: for times lower is better, for throughputs higher. Figures vary from machine to machine and run to "
           "run; the ratios are what the goals are about. Nothing here is asserted by the test suite.\n\n"
        << "| What | Ours | Limit | Ratio | Goal | Verdict |\n|---|---|---|---|---|---|\n";
    for (const Row& r : rows)
        out << "| " << cell(r.what) << " | " << cell(r.ours) << " | " << cell(r.limit) << " | " << cell(r.ratio)
            << " | " << cell(r.goal) << " | " << cell(r.verdict) << " |\n";
    out << "\n";
    if (!haveFetch)
        out << "The fetch row (fetch + verify + unpack + install of a 50 MB package from nginx) is not in this run: "
               "the benchmark was not built or not run.\n\n";
    if (!haveMemory)
        out << "The memory rows are not in this run: `ovra_bench_memory` gave no result.\n\n";
    for (const std::string& a : absent)
        out << "- Not in this run: `" << a << "`.\n";
    for (const std::string& f : failed)
        out << "- **Failed** (a wrong answer; the figures of this row do not count): `" << f << "`.\n";
    out << "\n## How each figure is measured\n\n"
        << "- **GetResourcePaths**: a manager with a 1,000-resource catalogue asks for a known resource whose "
           "packages are installed; the caller frees the answer. The limit tests the same folders and file with "
           "`stat` and builds the same UTF-16 strings (a BSTR each) from paths it already has.\n"
        << "- **Threads**: the same call on a 2-package resource from a fixed crew of threads started together; "
           "throughput is calls per second of wall time. 1, 2, 4 and 8 threads take turns within each round, and "
           "each of our runs is followed by one of a second crew doing the bare file-system tests of the same "
           "resource, which shows how far the machine's file system scales at that moment.\n"
        << "- **FindEntry**: the manager's read lock (the same lock type as its `reloadLock`) and `FindEntry` "
           "(which takes the catalogue's own read lock) into a fresh entry, against `std::map::find` and a copy of "
           "the entry, over all 1,000 names in a scattered order.\n"
        << "- **ReloadCatalog**: the whole reload, including reading the key file and filling the maps, against "
           "reading the file with `read`, `EVP_DecodeUpdate`, AES-256-CBC decryption and `Json::Reader::parse` "
           "with the key already in memory. The catalogues come from `CatalogGenerator` (3 known resources added).\n"
        << "- **LoadResource**: the benchmark's thread is the worker and runs its own event loop; the main thread "
           "runs the QCoreApplication event loop. A package source that serves installed packages answers the "
           "loader (load mode \"download allowed\"). The limit is a queued call with the manager's hand-over "
           "argument types (`std::string`, `std::vector<std::string>`, `OvraModelLoadMode`, "
           "`ZResourceTaskInvoker*`) to an object on the application thread, which at once queues the answer with "
           "the invoker's argument types (`QString`, `bool`, `std::vector<QString>`) back to an invoker on the "
           "worker, by name, as the library's own calls go.\n"
        << "- **Fetch**: a package of 4 files of random bytes (50 MB, so the archive is as large), published with "
           "the repository publisher and served by nginx on 127.0.0.1 (the tests' fixture); our figure is one "
           "`RepositoryPackageSource::fetch` on the application thread, from the request to `done`, with the "
           "package and its record removed before each (the index is the client's own cache after the first); "
           "nginx's log confirms that every fetch downloaded the whole archive. The limits run as processes: "
           "`curl URL | bsdtar -xf - -C DIR`, and `curl -o FILE URL` then the SHA-256 tool on FILE. The three take "
           "turns within each round.\n"
        << "- **Memory**: a child process warms every code path up on a one-resource document, resets the peak "
           "(`/proc/self/clear_refs`), creates the manager (which loads the catalogue) and reads `VmHWM`; the held "
           "heap is `mallinfo2` in use afterwards, less before.\n";
    if (loadMissed)
        out << "\n## Where the time of a LoadResource request goes\n\n"
            << "Profiled with callgrind (instructions per request, 64 in flight) and perf, when the goal was last "
               "missed. The limit spends about 7,800 instructions on the application thread per round trip; a "
               "request spends about 32,000 there. The hand-over slot (`OvraResourceDownload::loadPlugin`, about "
               "10,500) builds the request's state, a loader (a QObject with two queued connections) and asks the "
               "package source; the loader's end comes back through a queued signal, a second pass of the loop; "
               "`onDownloadEnd` (about 21,600) tests the folder again and answers through "
               "`ZResourceTaskInvoker::postAnswer` (about 16,900), which registers the folder list's meta type "
               "anew on every answer (about 7,600), posts `Invoke` by name and then a `deleteLater` of the "
               "invoker, and the loader is deleted later too. Three folder tests per request (the configuration "
               "package in `LoadResource`, the package in `ZPluginLoader` after the source's answer, and again in "
               "`onDownloadEnd`) are system calls of about 2 µs each. On the worker, `LoadResource` itself is "
               "about 3,700 instructions (it was 23,600 before its hand-over became a queued functor and its "
               "folder test a plain `stat`). With one request in flight the thread wake-ups dominate the limit; "
               "with 64 in flight they are shared, and this fixed work per request is most of our figure. The "
               "rest lies in `delivery/` and the plug-in loader: registering the meta type once, and posting "
               "`Invoke` as a functor, would remove about 12,000 of the 32,000.\n";
    return out.good() ? 0 : 1;
}
