// ovra_bench_report OUT.md NOTES.md BENCH.json... -- MEMORY.json...: writes
// the benchmark report (docs/benchmarks.md) from the JSON of several
// ovra_bench runs (--benchmark_format=json) and of ovra_bench_memory runs,
// and appends the profile notes NOTES.md. Every row sets our figure beside
// the limit measured in the same run; each figure is the median over the
// runs of each run's own median, with its spread [min-max] over the runs.
// The verdict comes from the median; a row whose spread crosses its goal is
// called borderline. Rows whose benchmark is absent from every run are left
// out, and the report says so.
#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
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

// The figures of each benchmark of one run: its median row when it was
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

// One figure over the runs.
struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
    size_t runs = 0;
};

Spread spreadOf(std::vector<double> values)
{
    Spread s;
    s.runs = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    return s;
}

// "met" or "missed" by the median; "borderline" when the spread reaches
// both sides of the goal. `atMost`: lower is better.
std::string verdictOf(const Spread& s, double goal, bool atMost)
{
    const auto meets = [&](double v) { return atMost ? v <= goal : v >= goal; };
    const bool met = meets(s.median);
    const bool borderline = meets(s.min) != meets(s.max);
    return std::string(met ? "met" : "missed") + (borderline ? " (borderline: the spread crosses the goal)" : "");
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
    // OUT.md NOTES.md BENCH.json... -- MEMORY.json...
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUT.md NOTES.md BENCH.json... [-- MEMORY.json...]\n", argv[0]);
        return 2;
    }
    std::vector<Json::Value> runs;
    std::vector<Json::Value> memoryRuns;
    bool memoryArgs = false;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            memoryArgs = true;
            continue;
        }
        Json::Value value;
        if (!readJson(arg, value)) {
            // A memory run that gave no result is reported as absent; a
            // suite run that cannot be read is an error.
            if (memoryArgs)
                continue;
            std::fprintf(stderr, "cannot read %s\n", arg.c_str());
            return 1;
        }
        (memoryArgs ? memoryRuns : runs).push_back(value);
    }
    std::string notes;
    {
        std::ifstream in(argv[2], std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        notes = text.str();
    }
    const Json::Value& context = runs.front()["context"];
    const int cores = std::atoi(context["ovra_nproc"].asString().c_str());
    std::vector<std::map<std::string, Json::Value>> m;
    for (const Json::Value& run : runs)
        m.push_back(medians(run));
    std::vector<Row> rows;
    std::vector<std::string> absent;
    std::vector<std::string> failed;

    // The rows of `name` in the runs that have it.
    auto find = [&](const std::string& name) {
        std::vector<const Json::Value*> found;
        for (const auto& run : m) {
            const auto it = run.find(name);
            if (it == run.end())
                continue;
            if (it->second.isMember("failed") && it->second["failed"].asDouble() > 0 &&
                std::find(failed.begin(), failed.end(), name) == failed.end())
                failed.push_back(name);
            found.push_back(&it->second);
        }
        if (found.empty())
            absent.push_back(name);
        return found;
    };
    auto field = [](const std::vector<const Json::Value*>& rowsOfRuns, const std::string& counter) {
        std::vector<double> v;
        for (const Json::Value* b : rowsOfRuns)
            v.push_back((*b)[counter].asDouble());
        return spreadOf(v);
    };
    auto ratioText = [](const Spread& s, const char* pattern) {
        return format(pattern, s.median) + " [" + format("%.2f", s.min) + "–" + format("%.2f", s.max) + "]";
    };
    // A time row: ours and the limit in ns per operation, ratio ours/limit.
    auto timeRow = [&](const std::string& name, const std::string& what, double goal, const std::string& whyMissed) {
        const auto b = find(name);
        if (b.empty())
            return;
        const Spread ratio = field(b, "ratio");
        std::string verdict = verdictOf(ratio, goal, true);
        if (verdict.rfind("missed", 0) == 0 && !whyMissed.empty())
            verdict += ": " + whyMissed;
        rows.push_back({what, duration(field(b, "ours_ns").median), duration(field(b, "limit_ns").median),
                        ratioText(ratio, "%.2f×"), format("≤ %.2f×", goal), verdict});
    };

    for (int packages : {1, 2, 4})
        timeRow("BM_ResourcePaths/packages:" + std::to_string(packages),
                "`GetResourcePaths`, resource of " + std::to_string(packages) + " installed package" +
                    (packages > 1 ? "s" : "") + " (limit: " + std::to_string(packages) +
                    " folder stat" + (packages > 1 ? "s" : "") + " + 1 file stat + the same strings)",
                1.15, "");

    {
        const auto b = find("BM_ResourcePathsThreads");
        if (!b.empty()) {
            const Spread speedup = field(b, "speedup_8");
            const Spread bare = field(b, "bare_speedup_8");
            std::string verdict;
            if (cores < 8)
                verdict = "no verdict: " + std::to_string(cores) + " cores, fewer than 8 threads";
            else {
                verdict = verdictOf(speedup, 6.0, false);
                if (verdict.rfind("missed", 0) == 0 && bare.median < 6.0)
                    verdict += ": the bare file-system tests scale no better here (" + format("%.2f×", bare.median) +
                               "); see the load average above";
            }
            rows.push_back({"`GetResourcePaths` from 8 threads at once, throughput (limit: 1 thread); 2 and 4 "
                            "threads: " +
                                format("%.2f×", field(b, "speedup_2").median) + ", " +
                                format("%.2f×", field(b, "speedup_4").median) +
                                "; the bare file-system tests alone, same rounds: " + ratioText(bare, "%.2f×") +
                                " at 8 threads",
                            rate(field(b, "ops_per_s_8").median, "calls/s"),
                            rate(field(b, "ops_per_s_1").median, "calls/s"), ratioText(speedup, "%.2f×"), "≥ 6×",
                            verdict});
        }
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

    const std::string loadWhy = "the steps a request must take (an invoker, a loader and its queued end, the "
                                "answer and two deletions) cost more than the bare round trip; see the notes";
    timeRow("BM_LoadResource/in_flight:1",
            "`LoadResource` from a worker thread, request to answer, 1 in flight (limit: bare queued round trip)", 1.3,
            loadWhy);
    timeRow("BM_LoadResource/in_flight:64",
            "`LoadResource` from a worker thread, request to answer, 64 in flight, per request (limit: the same)",
            2.5, loadWhy);

    // The fetch: throughput rows per size and format, then the 500 MB
    // package's application-thread stall and memory, then the repair.
    bool haveFetch = false;
    const auto fetchRows = [&](const std::string& name) {
        std::vector<const Json::Value*> b;
        for (const auto& run : m) {
            const auto it = run.find(name);
            if (it == run.end())
                continue;
            if (it->second.isMember("failed") && it->second["failed"].asDouble() > 0 &&
                std::find(failed.begin(), failed.end(), name) == failed.end())
                failed.push_back(name);
            b.push_back(&it->second);
        }
        return b;
    };
    const auto rateText = [&](const std::vector<const Json::Value*>& b, const std::string& who) {
        const Spread s = field(b, who + "_bytes_per_s");
        return rate(s.median, "B/s") + " [" + rate(s.min, "") + "–" + rate(s.max, "B/s") + "]";
    };
    for (int mb : {50, 500}) {
        for (const char* format_ : {"tar.gz", "tar.zst"}) {
            const bool gz = std::string(format_) == "tar.gz";
            const std::string name = std::string("BM_Fetch/format:") + (gz ? "0" : "1") + "/mb:" + std::to_string(mb);
            const auto b = fetchRows(name);
            if (b.empty())
                continue;
            haveFetch = true;
            const std::string package = std::to_string(mb) + " MB model-like " + format_ + " package";
            // Our install is durable: its goal is measured against the pipe
            // made as durable; the plain pipe and the download, neither of
            // which waits for the disk, stay as reported figures.
            const bool synced = b.front()->isMember("pipe_synced_bytes_per_s");
            for (const char* limit : {"pipe_synced", "pipe", "file"}) {
                const std::string which = limit;
                if (which == "pipe_synced" && !synced)
                    continue;
                std::vector<double> ratios;
                for (const Json::Value* r : b) {
                    const double other = (*r)[which + "_bytes_per_s"].asDouble();
                    ratios.push_back(other > 0 ? (*r)["ours_bytes_per_s"].asDouble() / other : 0);
                }
                const Spread ratio = spreadOf(ratios);
                const bool goalRow = which == "pipe_synced" || (!synced && which != "pipe_synced");
                const double goal = which == "file" ? 0.9 : (gz ? 1.2 : 1.5);
                std::string verdict = goalRow ? verdictOf(ratio, goal, false) : "reported";
                if (verdict.rfind("missed", 0) == 0)
                    verdict += ": see the notes on the fetch";
                const std::string limitText = which == "pipe_synced" ? "`curl | bsdtar -xf - && sync -f DIR`, unverified, as durable"
                    : which == "pipe" ? "`curl | bsdtar -xf -`, unverified" + std::string(synced ? " and not synced" : "")
                                      : "`curl -o FILE`, the download alone";
                rows.push_back({"fetch + verify + unpack + install, " + package + " from nginx on loopback (limit: " + limitText + ")",
                                rateText(b, "ours"), rateText(b, limit), ratioText(ratio, "%.2f×"),
                                goalRow ? format("≥ %.2f× throughput", goal) : "report", verdict});
            }
            if (mb != 500)
                continue;
            const Spread stall = field(b, "stall_ms_median");
            std::string stallVerdict = verdictOf(stall, 5.0, true);
            if (stallVerdict.rfind("missed", 0) == 0)
                stallVerdict += ": see the notes on the fetch";
            rows.push_back({std::string("longest stall of the application thread while a 500 MB ") + format_ +
                                " fetch runs (the longest of all: " + format("%.1f ms", field(b, "stall_ms_max").max) +
                                "; limit: the same timer on the idle application thread over the same time)",
                            format("%.1f ms", stall.median) + " [" + format("%.1f", stall.min) + "–" +
                                format("%.1f ms", stall.max) + "]",
                            format("%.1f ms idle", field(b, "idle_stall_ms_median").median),
                            format("%.2f× of 5 ms", stall.median / 5.0), "≤ 5 ms", stallVerdict});
            const Spread peak = field(b, "peak_rss_above_idle");
            rows.push_back({std::string("peak resident memory above idle while a 500 MB ") + format_ +
                                " fetch runs (the highest of all: " +
                                format("%.1f MB", field(b, "peak_rss_above_idle_max").max / 1e6) + ")",
                            format("%.1f MB", peak.median / 1e6), "64 MB", format("%.2f×", peak.median / 64e6),
                            "< 64 MB", verdictOf(peak, 64e6, true)});
        }
    }
    {
        const auto b = fetchRows("BM_FetchRepair");
        if (!b.empty()) {
            const Spread repair = field(b, "repair_fetch_bytes");
            const double chunk = field(b, "chunk_bytes").median;
            rows.push_back({"bytes fetched again after one chunk in the middle of a 500 MB tar.zst archive was "
                            "damaged on the server and then repaired: the next fetch (the failed fetch itself asked "
                            "for the chunk once more: " +
                                format("%.2f MB", field(b, "damaged_fetch_extra_bytes").median / 1e6) + ")",
                            format("%.2f MB", repair.median / 1e6), format("%.2f MB (one chunk)", chunk / 1e6),
                            format("%.2f×", chunk > 0 ? repair.median / chunk : 0), "≤ one chunk",
                            verdictOf(repair, chunk, true)});
        }
    }

    // Durable installs: the goal rows, then the figures reported beside them.
    for (int many : {0, 1}) {
        const auto b = fetchRows(std::string("BM_FetchDurable/files10k:") + std::to_string(many));
        if (b.empty())
            continue;
        haveFetch = true;
        const std::string package = many ? "package of 10,000 small files (10 MB, tar.zst)" : "500 MB model-like tar.zst package";
        const bool hybrid = field(b, "hybrid").median > 0.5;
        const std::string way = !hybrid ? "each file synced" : many ? "one `syncfs`, as for any package of more than 1,000 files"
                                                                    : "each file synced, as for any package of up to 1,000 files";
        // Throughput of `a` over that of `c`, run by run.
        const auto ratioOf = [&](const std::string& a, const std::string& c) {
            std::vector<double> v;
            for (const Json::Value* r : b) {
                const double den = (*r)[c + "_bytes_per_s"].asDouble();
                v.push_back(den > 0 ? (*r)[a + "_bytes_per_s"].asDouble() / den : 0);
            }
            return spreadOf(v);
        };
        const auto seconds = [&](const std::string& who) {
            const Spread r = field(b, who + "_bytes_per_s");
            const double bytes = field(b, "archive_bytes").median;
            return format("%.2f s", r.median > 0 ? bytes / r.median : 0) + " [" + format("%.2f", r.max > 0 ? bytes / r.max : 0) + "–" +
                format("%.2f s", r.min > 0 ? bytes / r.min : 0) + "]";
        };
        const std::string ours = "durable fetch + verify + unpack + install (" + way + "), " + package + " from nginx on loopback";
        if (!many) {
            const Spread ratio = ratioOf("ours", "pipe_synced");
            rows.push_back({ours + " (limit: `curl | bsdtar -xf - && sync -f DIR`, as durable)", rateText(b, "ours"),
                            rateText(b, "pipe_synced"), ratioText(ratio, "%.2f×"), "≥ 1.20× throughput",
                            verdictOf(ratio, 1.2, false)});
            const Spread cost = ratioOf("unsynced", "ours");
            rows.push_back({ours + ", time (limit: our fetch with the syncs left out)", seconds("ours"), seconds("unsynced"),
                            ratioText(cost, "%.2f×"), "report", "reported"});
        } else {
            const Spread cost = ratioOf("unsynced", "ours");
            rows.push_back({ours + ", time (limit: our fetch with the syncs left out)", seconds("ours"), seconds("unsynced"),
                            ratioText(cost, "%.2f×"), "≤ 1.50× time", verdictOf(cost, 1.5, true)});
            const Spread ratio = ratioOf("ours", "pipe_synced");
            rows.push_back({ours + " (limit: `curl | bsdtar -xf - && sync -f DIR`, as durable)", rateText(b, "ours"),
                            rateText(b, "pipe_synced"), ratioText(ratio, "%.2f×"), "report", "reported"});
        }
        const Spread plain = ratioOf("ours", "pipe");
        rows.push_back({ours + " (limit: `curl | bsdtar -xf -`, unverified and not synced)", rateText(b, "ours"), rateText(b, "pipe"),
                        ratioText(plain, "%.2f×"), "report", "reported"});
        for (const char* alone : {"whole", "each"}) {
            const bool syncfs = std::string(alone) == "whole";
            const Spread alternative = ratioOf(alone, "ours");
            rows.push_back({std::string("the same install made durable by ") +
                                (syncfs ? "one `syncfs` of the root's file system"
                                        : "each file synced (`fdatasync` of every file, `fsync` of every folder)") +
                                ", " + package + " (limit: the way chosen)",
                            seconds(alone), seconds("ours"), ratioText(alternative, "%.2f×") + " throughput", "report",
                            "reported"});
        }
    }

    for (const auto& [name, what] : {std::pair<std::string, std::string>{"BM_FetchUpdate/mb:2000/mbit:0",
                                                                          "2 GB package, on loopback"},
                                      {"BM_FetchUpdate/mb:500/mbit:100",
                                       "500 MB package, through a 100 Mbit/s cap"}}) {
        const auto b = fetchRows(name);
        if (b.empty())
            continue;
        // The goals: 99% fewer bytes for the large package (what changed is
        // half a percent of it), ten times faster where the link is the limit.
        const bool capped = name.compare(name.size() - 7, 7, "/mbit:0") != 0;
        const Spread sent = field(b, "update_bytes");
        const Spread full = field(b, "full_bytes");
        rows.push_back({"bytes fetched by an update in which one 10 MB file and the configuration changed, " + what +
                            " (limit: a full fetch of the new version)",
                        format("%.2f MB", sent.median / 1e6), format("%.2f MB", full.median / 1e6),
                        format("%.4f×", full.median > 0 ? sent.median / full.median : 0), capped ? "report" : "≤ 0.01×",
                        capped ? "reported" : verdictOf(sent, 0.01 * full.median, true)});
        std::vector<double> speedups;
        for (const Json::Value* r : b) {
            const double u = (*r)["update_s"].asDouble();
            speedups.push_back(u > 0 ? (*r)["full_s"].asDouble() / u : 0);
        }
        const Spread speedup = spreadOf(speedups);
        rows.push_back({"wall time of the same update, " + what + " (limit: the full fetch, same link; ratio: how many times faster)",
                        format("%.2f s", field(b, "update_s").median), format("%.2f s", field(b, "full_s").median),
                        ratioText(speedup, "%.2f×"), capped ? "≥ 10×" : "report",
                        capped ? verdictOf(speedup, 10, false)
                               : "reported: on a file system without reflinks (the bench's) both write the whole package, the update as a copy of the file it takes"});
    }

    // Large packages at disk speed, the CPU a fetch costs, two cores, and
    // the cost of each small package.
    {
        // Throughput of `a` over that of `c`, run by run.
        const auto ratioIn = [&](const std::vector<const Json::Value*>& b, const std::string& a, const std::string& c) {
            std::vector<double> v;
            for (const Json::Value* r : b) {
                const double den = (*r)[c].asDouble();
                v.push_back(den > 0 ? (*r)[a].asDouble() / den : 0);
            }
            return spreadOf(v);
        };
        const std::string whole = "whole fetch + verify + unpack + install, from the request to the answer and what went into the trash deleted";
        for (const auto& [mb, release] : {std::pair<int, int>{2000, 0}, {2000, 1}, {8000, 0}}) {
            const auto b = fetchRows("BM_FetchLarge/mb:" + std::to_string(mb) + "/cores:0/release:" + std::to_string(release));
            if (b.empty())
                continue;
            haveFetch = true;
            const std::string package = std::to_string(mb / 1000) + " GB tar.zst package (one large incompressible file, text and small files)" +
                (release ? " with `releaseUnpacked=true` (unpacked bytes punched out of the partial file)"
                         : " with the default settings (the partial file keeps every byte for a later resume)");
            for (const auto& [limit, text, goal] :
                 {std::tuple<std::string, std::string, double>{"pipe_synced", "`curl | bsdtar -xf - && sync -f DIR`, unverified, as durable", 1.2},
                  {"file_synced", "`curl -o FILE && sync -f FILE`, the download alone, as durable", 0.9}}) {
                const Spread ratio = ratioIn(b, "ours_bytes_per_s", limit + "_bytes_per_s");
                rows.push_back({whole + ", " + package + " from nginx on loopback (limit: " + text + ")", rateText(b, "ours"),
                                rateText(b, limit), ratioText(ratio, "%.2f×"), format("≥ %.2f× throughput", goal),
                                verdictOf(ratio, goal, false)});
            }
            const Spread peak = field(b, "peak_rss_above_idle");
            rows.push_back({"peak resident memory above idle while the " + package + " is fetched (the highest of all: " +
                                format("%.1f MB", field(b, "peak_rss_above_idle_max").max / 1e6) + ")",
                            format("%.1f MB", peak.median / 1e6), "64 MB", format("%.2f×", peak.median / 64e6), "< 64 MB",
                            verdictOf(peak, 64e6, true)});
        }
        const auto cpu = fetchRows("BM_FetchLarge/mb:400/cores:0/release:0");
        if (!cpu.empty()) {
            haveFetch = true;
            const Spread ratio = ratioIn(cpu, "ours_cpu_s", "pipe_cpu_s");
            rows.push_back({"CPU time (user + system) of a " + whole + ", 400 MB model-like tar.zst package (limit: `curl | bsdtar -xf - && sync -f DIR`, both processes)",
                            format("%.2f s", field(cpu, "ours_cpu_s").median), format("%.2f s", field(cpu, "pipe_cpu_s").median),
                            ratioText(ratio, "%.2f×"), "≤ 1.50× CPU time", verdictOf(ratio, 1.5, true)});
            const Spread speed = ratioIn(cpu, "ours_bytes_per_s", "pipe_synced_bytes_per_s");
            rows.push_back({"the same fetch, throughput (limit: the same pipe)", rateText(cpu, "ours"), rateText(cpu, "pipe_synced"),
                            ratioText(speed, "%.2f×"), "report", "reported"});
        }
        const auto two = fetchRows("BM_FetchLarge/mb:400/cores:2/release:0");
        if (!two.empty()) {
            haveFetch = true;
            const Spread ratio = ratioIn(two, "ours_bytes_per_s", "pipe_synced_bytes_per_s");
            rows.push_back({"the same fetch on two cores (every thread pinned to the same two; nginx not; limit: the pipe under `taskset` on them)",
                            rateText(two, "ours"), rateText(two, "pipe_synced"), ratioText(ratio, "%.2f×"), "≥ 1.00× throughput",
                            verdictOf(ratio, 1.0, false)});
        }
        const auto many = fetchRows("BM_FetchMany");
        if (!many.empty()) {
            haveFetch = true;
            const Spread ratio = ratioIn(many, "one_by_one_s", "at_once_s");
            const auto seconds = [&](const std::string& who) {
                const Spread t = field(many, who + "_s");
                return format("%.2f s", t.median) + " [" + format("%.2f", t.min) + "–" + format("%.2f s", t.max) + "]";
            };
            std::string verdict = verdictOf(ratio, 1.3, true);
            if (verdict.rfind("missed", 0) == 0)
                verdict += ": see the notes on the fetch";
            rows.push_back({"200 packages of 10 KB fetched and installed one after another, as one resource's are (limit: all 200 asked at once, as 200 resources of one package)",
                            seconds("one_by_one"), seconds("at_once"), ratioText(ratio, "%.2f×"), "≤ 1.30× time", verdict});
        }
    }

    // Memory: the runs of each catalogue size, in size order.
    std::map<int, std::vector<const Json::Value*>> memoryBySize;
    for (const Json::Value& r : memoryRuns)
        memoryBySize[r["resources"].asInt()].push_back(&r);
    for (const auto& [resources, sizeRuns] : memoryBySize) {
        std::vector<double> peak;
        std::vector<double> held;
        for (const Json::Value* r : sizeRuns) {
            const double json = (*r)["json_bytes"].asDouble();
            peak.push_back((*r)["peak_rss_increase"].asDouble() / json);
            held.push_back((*r)["heap_held"].asDouble() / json);
        }
        const double json = (*sizeRuns.front())["json_bytes"].asDouble();
        std::vector<double> peakBytes;
        for (const Json::Value* r : sizeRuns)
            peakBytes.push_back((*r)["peak_rss_increase"].asDouble());
        const std::string n = resources >= 1000 ? std::to_string(resources / 1000) + "," +
                                                      std::string(3 - std::to_string(resources % 1000).size(), '0') +
                                                      std::to_string(resources % 1000)
                                                : std::to_string(resources);
        const Spread peakRatio = spreadOf(peak);
        rows.push_back({"peak resident memory of a manager loading a " + n +
                            "-resource catalogue (limit: size of the decrypted JSON)",
                        format("%.1f MB", spreadOf(peakBytes).median / 1e6), format("%.2f MB", json / 1e6),
                        ratioText(peakRatio, "%.2f×"), "≤ 11×", verdictOf(peakRatio, 11.0, true)});
        const Spread heldRatio = spreadOf(held);
        rows.push_back({"heap the manager holds afterwards, same catalogue (limit: size of the decrypted JSON)",
                        format("%.2f MB", heldRatio.median * json / 1e6), format("%.2f MB", json / 1e6),
                        ratioText(heldRatio, "%.2f×"), "report", "reported"});
    }

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "# Benchmarks\n\n"
        << "Written by `scripts/bench.sh` from " << runs.size()
        << " runs of the benchmark suite (`benchmarks/`, Google Benchmark, Release build), taking turns with "
           "the memory probes. Do not edit by hand.\n\n"
        << "- Date: " << context["ovra_date"].asString() << " to "
        << runs.back()["context"]["ovra_date"].asString() << "\n"
        << "- CPU: " << context["ovra_cpu_model"].asString() << ", " << context["ovra_nproc"].asString()
        << " cores usable (`nproc`)\n"
        << "- Load average when each run started:";
    for (size_t i = 0; i < runs.size(); ++i)
        out << (i ? "; " : " ") << runs[i]["context"]["ovra_load_average"].asString();
    out << "\n"
        << "- Temporary folder: `" << context["ovra_tmp_dir"].asString() << "`, "
        << context["ovra_tmp_fs"].asString() << " (set `OVRA_BENCH_TMPDIR` for another)\n\n"
        << "Within a run, each figure and its limit are measured in the same process, in alternating blocks (the "
           "order flipping every round), so that machine noise falls on both, and each run reports the median of "
           "its repetitions. Each cell below is the median over the runs; a ratio is followed by its spread, "
           "[lowest–highest] over the runs. The verdict comes from the median ratio; \"borderline\" means the "
           "spread reaches both sides of the goal, so that a single run could have gone either way. Ratio = ours "
           "/ limit: for times and memory lower is better, for throughputs higher. Figures vary from machine to "
           "machine and run to run; the ratios are what the goals are about. Nothing here is asserted by the test "
           "suite.\n\n"
        << "| What | Ours | Limit | Ratio [spread] | Goal | Verdict |\n|---|---|---|---|---|---|\n";
    for (const Row& r : rows)
        out << "| " << cell(r.what) << " | " << cell(r.ours) << " | " << cell(r.limit) << " | " << cell(r.ratio)
            << " | " << cell(r.goal) << " | " << cell(r.verdict) << " |\n";
    out << "\n";
    if (!haveFetch)
        out << "The fetch rows (fetch + verify + unpack + install of model-like packages from nginx) are not in this "
               "run: the benchmark was not built or not run.\n\n";
    if (memoryBySize.empty())
        out << "The memory rows are not in this run: `ovra_bench_memory` gave no result.\n\n";
    for (const std::string& a : absent)
        out << "- Not in these runs: `" << a << "`.\n";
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
           "runs the QCoreApplication event loop. A package source stands for installed packages: it answers "
           "every fetch at once, inside the call, and leaves the test of the folder to the loader (load mode "
           "\"download allowed\"). The limit is a queued call with the manager's hand-over argument types "
           "(`std::string`, `std::vector<std::string>`, `OvraModelLoadMode`, `ZResourceTaskInvoker*`) to an "
           "object on the application thread, which at once queues the answer with the invoker's argument types "
           "(`QString`, `bool`, `std::vector<QString>`) back to an invoker on the worker, both by name with "
           "`QMetaObject::invokeMethod`, Qt's ordinary queued call. (The library looks its methods up once and "
           "posts through `QMetaMethod::invoke`; the notes give what the limit would cost that way.)\n"
        << "- **Fetch**: model-like packages of 50 MB and 500 MB (one incompressible weights file of about 97% of "
           "the bytes, a vocabulary of compressible text of 2%, a configuration file and 300 small text files), "
           "published with the repository publisher (4 MiB chunks) and served by nginx on 127.0.0.1 (the tests' "
           "fixture); our figure is one `RepositoryPackageSource::fetch` on the application thread with the "
           "default settings (4 connections for archives of 8 MiB or more), from the request to `done`, with the "
           "package and its record removed before each (the index is the client's own cache after the first); "
           "nginx's log confirms that every fetch downloaded the whole archive. The limits run as processes: "
           "`curl URL | bsdtar -xf - -C DIR && sync -f DIR` (unpacks as the bytes arrive, unverified, then made as "
           "durable as our install, which is the default; the goal is measured against it), the same without the "
           "sync, and `curl -o FILE URL` (the download alone), reported beside it. The four take turns, each after "
           "a `sync` (untimed), within each round (7 rounds at 50 MB, 3 at 500 MB); each "
           "run's figure is the median of its rounds. During each of our fetches a 1 ms timer on the application "
           "thread records its longest gap, and the peak resident memory (`VmHWM` after `/proc/self/clear_refs`) "
           "is compared with `VmRSS` just before; after each fetch the same timer runs as long again with nothing "
           "to do, which shows how long the machine itself keeps a ready thread waiting.\n"
        << "- **Durable install**: the 500 MB model-like tar.zst package above, and one of 10,000 text files of "
           "1,000 bytes in 100 folders; six workloads take turns in each of 3 rounds, each after a `sync` (untimed) "
           "so that none pays for another's dirty pages: our fetch as installed by default (durable: a large file's "
           "writeback started every 8 MiB as it is unpacked, then `fdatasync` of each file and `fsync` of each "
           "folder for a package of up to 1,000 files, one `syncfs` of the root's file system for more), the same "
           "made durable by one `syncfs` and by each file synced whatever the package, our fetch with the syncs left out (`durableInstall=false`), "
           "`curl URL | bsdtar -xf - -C DIR && sync -f DIR` (the pipe made as durable) and the plain pipe. The "
           "machine is shared: other programs' writes to the same file system fall on every durable figure (a "
           "`syncfs` writes them out too), as they would on a user's machine.\n"
        << "- **Repair**: in the 500 MB tar.zst archive one byte in the middle chunk is flipped on the server; a "
           "fetch fails naming that chunk (after asking for it once more), the byte is put back, and the next "
           "fetch runs; the figure is what nginx sent for that next fetch.\n"
        << "- **Large packages, CPU, two cores**: model-like tar.zst packages of 400 MB, 2 GB and 8 GB (built as "
           "above; the published content is removed before the rounds, for the disk's sake); our figure is one "
           "fetch in the benchmark's process from the request to the answer and until what went into the trash "
           "is deleted (what the command waits for before it exits), against `curl URL | bsdtar -xf - -C DIR && "
           "sync -f DIR` and `curl -o FILE URL && sync -f FILE`, each after a `sync` (untimed), taking turns (3 "
           "rounds at 400 MB, 2 at 2 GB, 1 at 8 GB); the package is removed after each of ours. CPU is "
           "`getrusage`: our process's (its idle threads included) against the shell's waited-for children (curl, "
           "bsdtar, sync). On two cores every thread of our process is pinned to the first two cores the benchmark "
           "may use (the threads made later inherit it) and the pipe runs under `taskset` on the same two; nginx "
           "is not pinned. Peak memory as for the 500 MB rows.\n"
        << "- **Many small packages**: 200 packages of one 10 KB text file each, in one repository; one source "
           "fetches them one after another (each asked when the one before has answered, as the packages of one "
           "resource are) and, in the other turn, all 200 asked at once (as 200 resources of one package each are "
           "by a host); every package is removed and the disk synced (untimed) before each turn; 3 rounds.\n"
        << "- **Memory**: a child process warms every code path up on a one-resource document, resets the peak "
           "(`/proc/self/clear_refs`), creates the manager (which loads the catalogue) and reads `VmHWM`; the held "
           "heap is `mallinfo2` in use afterwards, less before. Each size is probed once per run of the suite.\n";
    if (haveFetch)
        out << "\n## Notes on the fetch\n\n"
            << "Nothing is unpacked before it is verified: two writer threads write the arriving bytes to the "
               "partial file (each chunk to one of them, in order) and check each 4 MiB chunk against the signed "
               "index; the unpacker reads the verified prefix back, decompresses and checks the entries and hands "
               "them to a third that writes the files (folders and files through descriptors of the staging "
               "folder, one name component at a time), which hands each block it wrote to a fourth that hashes it "
               "for the manifest that 'ovramodel verify' checks, except for a file the signed index names (a large "
               "file on chunks of its own), whose signed hash is recorded, since its bytes came through the signed "
               "chunk hashes. No pass hashes the whole archive again: the chunk hashes cover every byte (an index "
               "without chunk hashes names one chunk, the whole archive). By default the partial file keeps every "
               "verified byte until the install, so that a later run resuming a broken download fetches only what "
               "it lacks; each byte then reaches the disk twice (partial file and unpacked files). With the host "
               "setting `releaseUnpacked=true` (the rows so marked), once the unpacker is done with a run of 8 MiB "
               "of chunks it punches them out of the partial file (`fallocate` with `FALLOC_FL_PUNCH_HOLE`), so "
               "their dirty pages are dropped, never written out, and a large package is written to the disk "
               "once: the dirty pages stay at a few hundred MB through an 8 GB fetch, where the pipe's climb to the "
               "machine's limit, and the partial file left at the end is a few MB, deleted in no time. The price: "
               "a later run that resumes a broken download fetches the chunks already unpacked again (the staging "
               "is not kept across runs), while what came ahead of the unpacker is kept; faults inside a run are "
               "ridden out without losing anything either way. So every byte is hashed once for the chunks and written "
               "twice to the page cache (partial file and unpacked files), and copied from "
               "the network and back from the page cache once, on five threads, where the pipe writes once and "
               "hashes nothing. CPU per thread, 8 GB fetch (10 ms ticks from /proc, one run): the two writers 5.5 s "
               "each (SHA-256 at about 1.45 GB/s on one core, and the copy into the partial file), the files' "
               "writer 4.8 s, the unpacker 3.0 s (reading the partial file back, zstd copying the raw blocks), "
               "Qt's network thread 2.2 s and the application thread 1.5 s, against 14 s for curl and bsdtar "
               "together: the chunk hashes are the one pass the pipe does not make, and the partial file's round "
               "trip (written, read back, punched: about 5 s) is what keeps the CPU row above its goal. Handing "
               "the verified chunks that the unpacker needs next to it in memory, and writing to the partial file "
               "only what comes ahead of it, would take that round trip off. A fetch lasts about as long as the "
               "slowest thread, so the figures move with the load average above (threads wait for cores far more "
               "than two processes do). The application thread only moves bytes and events; the install step "
               "(writing the recorded manifest, renames, the record's fsync, and moving the partial file and a "
               "replaced version into the trash) runs on a thread of its own, and what went into the trash is "
               "deleted on the global thread pool after the answer. Only where an archive could make the recorded "
               "manifest differ from the folder (hard links, a path given twice, an entry below a non-folder) are "
               "the unpacked files read back at install, as before. The package lock is taken on a short-lived "
               "thread too (QLockFile syncs the new lock file to disk). What stall is left beyond the idle timer's "
               "is waiting, not work. The memory above idle is near zero from the second fetch on, since the "
               "buffers of the first are kept and reused; the highest figure is the first fetch's. One zstd frame "
               "decompresses on one thread, but for a model package that costs little: zstd stores the "
               "incompressible weights as raw blocks, a copy.\n\n"
               "Small packages one after another: each 10 KB package costs about 6 ms when it waits for the one "
               "before, where 200 at once cost 1.6 to 2 ms each. `strace -f -c` over the benchmark (1,201 fetches): "
               "per fetch 4 `fdatasync` (the lock file, by QLockFile; the file; the recorded manifest; the record) "
               "and 5 `fsync` (the staging folder, the manifests' folder, the records' folder once or twice, the "
               "root), about 0.3 to 0.9 ms each on this disk, so about 5 ms of the 6 are syncs, which 200 fetches "
               "at once overlap; 6 threads started per fetch (the lock's attempt, a writer, the unpacker, the "
               "files' writer, the digest, the install), and 277 `read` calls, most of them Qt's HTTP client "
               "reading the status line and headers one byte per call (its own reading, not a setting of our "
               "replies). What the order of one resource's packages needs is the syncs of the install each "
               "package makes durable before the next; merging them across packages would need one record for "
               "several packages.\n";
    if (!notes.empty())
        out << "\n" << notes;
    return out.good() ? 0 : 1;
}
