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

    // The fetch: throughput rows per size and format, then the 500 MB
    // package's application-thread stall and memory, then the repair.
    const auto spread = [](const Json::Value& b, const std::string& who) {
        return rate(b[who + "_bytes_per_s"].asDouble(), "B/s") + " (" + rate(b[who + "_min"].asDouble(), "") + "–" +
               rate(b[who + "_max"].asDouble(), "B/s") + ")";
    };
    bool haveFetch = false;
    for (int mb : {50, 500}) {
        for (const char* format_ : {"tar.gz", "tar.zst"}) {
            const bool gz = std::string(format_) == "tar.gz";
            const std::string name = std::string("BM_Fetch/format:") + (gz ? "0" : "1") + "/mb:" + std::to_string(mb);
            const auto it = m.find(name);
            if (it == m.end())
                continue;
            haveFetch = true;
            const Json::Value& b = it->second;
            if (b.isMember("failed") && b["failed"].asDouble() > 0)
                failed.push_back(name);
            const double ours = b["ours_bytes_per_s"].asDouble();
            const std::string package = std::to_string(mb) + " MB model-like " + format_ + " package";
            const double pipeGoal = gz ? 1.2 : 1.5;
            const double pipe = b["pipe_bytes_per_s"].asDouble();
            const double pipeRatio = pipe > 0 ? ours / pipe : 0;
            rows.push_back({"fetch + verify + unpack + install, " + package +
                                " from nginx on loopback (limit: `curl | bsdtar -xf -`, unverified)",
                            spread(b, "ours"), spread(b, "pipe"), ::format("%.2f×", pipeRatio),
                            ::format("≥ %.1f× throughput", pipeGoal),
                            pipeRatio >= pipeGoal ? "met" : "missed: see the notes on the fetch"});
            const double file = b["file_bytes_per_s"].asDouble();
            const double fileRatio = file > 0 ? ours / file : 0;
            rows.push_back({"fetch + verify + unpack + install, " + package + " (limit: `curl -o FILE`, the download alone)",
                            spread(b, "ours"), spread(b, "file"), ::format("%.2f×", fileRatio), "≥ 0.9× throughput",
                            fileRatio >= 0.9 ? "met" : "missed: see the notes on the fetch"});
            if (mb != 500)
                continue;
            const double stall = b["stall_ms_median"].asDouble();
            rows.push_back({std::string("longest stall of the application thread while a 500 MB ") + format_ +
                                " fetch runs (median of the fetches; the longest: " +
                                ::format("%.1f ms", b["stall_ms_max"].asDouble()) + ")",
                            ::format("%.1f ms", stall),
                            ::format("%.1f ms idle over the same time", b["idle_stall_ms_median"].asDouble()),
                            ::format("%.2f× of 5 ms", stall / 5.0), "≤ 5 ms",
                            stall <= 5.0 ? "met" : "missed: see the notes on the fetch"});
            const double peak = b["peak_rss_above_idle"].asDouble();
            rows.push_back({std::string("peak resident memory above idle while a 500 MB ") + format_ +
                                " fetch runs (median; the highest: " +
                                ::format("%.1f MB", b["peak_rss_above_idle_max"].asDouble() / 1e6) + ")",
                            ::format("%.1f MB", peak / 1e6), "64 MB", ::format("%.2f×", peak / 64e6), "< 64 MB",
                            peak < 64e6 ? "met" : "missed"});
        }
    }
    if (const Json::Value* b = m.count("BM_FetchRepair") ? &m.at("BM_FetchRepair") : nullptr) {
        if (b->isMember("failed") && (*b)["failed"].asDouble() > 0)
            failed.push_back("BM_FetchRepair");
        const double chunk = (*b)["chunk_bytes"].asDouble();
        const double repair = (*b)["repair_fetch_bytes"].asDouble();
        rows.push_back({"bytes fetched again after one chunk in the middle of a 500 MB tar.zst archive was damaged on "
                        "the server and then repaired: the next fetch (the failed fetch itself asked for the chunk once "
                        "more: " + ::format("%.2f MB", (*b)["damaged_fetch_extra_bytes"].asDouble() / 1e6) + ")",
                        ::format("%.2f MB", repair / 1e6), ::format("%.2f MB (one chunk)", chunk / 1e6),
                        ::format("%.2f×", chunk > 0 ? repair / chunk : 0), "≤ one chunk",
                        repair <= chunk ? "met" : "missed"});
    }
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
        out << "The fetch rows (fetch + verify + unpack + install of model-like packages from nginx) are not in this "
               "run: the benchmark was not built or not run.\n\n";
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
        << "- **Fetch**: model-like packages of 50 MB and 500 MB (one incompressible weights file of about 97% of "
           "the bytes, a vocabulary of compressible text of 2%, a configuration file and 300 small text files), "
           "published with the repository publisher (4 MiB chunks) and served by nginx on 127.0.0.1 (the tests' "
           "fixture); our figure is one `RepositoryPackageSource::fetch` on the application thread with the "
           "default settings (4 connections for archives of 8 MiB or more), from the request to `done`, with the "
           "package and its record removed before each (the index is the client's own cache after the first); "
           "nginx's log confirms that every fetch downloaded the whole archive. The limits run as processes: "
           "`curl URL | bsdtar -xf - -C DIR` (unpacks as the bytes arrive, unverified), and `curl -o FILE URL` "
           "(the download alone). The three take turns within each round (7 rounds at 50 MB, 3 at 500 MB); each "
           "figure is the median, with the slowest and fastest round in brackets. During each of our fetches a "
           "1 ms timer on the application thread records its longest gap, and the peak resident memory "
           "(`VmHWM` after `/proc/self/clear_refs`) is compared with `VmRSS` just before.\n"
        << "- **Repair**: in the 500 MB tar.zst archive one byte in the middle chunk is flipped on the server; a "
           "fetch fails naming that chunk (after asking for it once more), the byte is put back, and the next "
           "fetch runs; the figure is what nginx sent for that next fetch.\n"
        << "- **Memory**: a child process warms every code path up on a one-resource document, resets the peak "
           "(`/proc/self/clear_refs`), creates the manager (which loads the catalogue) and reads `VmHWM`; the held "
           "heap is `mallinfo2` in use afterwards, less before.\n";
    if (haveFetch)
        out << "\n## Notes on the fetch\n\n"
            << "Nothing is unpacked before it is verified: a worker writes each arriving byte to the partial file "
               "and checks each 4 MiB chunk against the signed index; the unpacker and the whole-archive hash, two "
               "more workers, read the verified prefix back. So every byte is hashed twice (chunk and whole), "
               "written twice (partial file and unpacked files) and copied from the network and back from the page "
               "cache, on four threads, where the pipe writes once and hashes nothing. This is what the figures "
               "against the pipe measure; the load average above shows how much of the machine other work took "
               "(threads wait for cores far more than two processes do). The application thread only moves bytes "
               "and events; the install step (renames, the record's fsync, deleting the partial file) runs on a "
               "thread of its own, since deleting a 500 MB file alone takes tens of milliseconds. Several "
               "connections do not pay on loopback, where one stream is not the limit; they are for real links "
               "with per-connection caps. One zstd frame decompresses on one thread, but for a model package that "
               "costs little: zstd stores the incompressible weights as raw blocks, a copy; cutting archives into "
               "independent frames at publication would parallelise the small compressible rest only, so it would "
               "not pay for real model packages.\n";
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
