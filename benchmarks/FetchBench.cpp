// Fetch + verify + unpack + install of a model-like package (50 MB and
// 500 MB: one large incompressible weights file, compressible vocabulary and
// configuration text, a few hundred small files) from nginx on loopback
// through the repository client, against the same archive fetched by curl
// and piped into bsdtar (unpacked unverified), and fetched by curl into a
// file (the download alone). Throughputs: archive bytes per second of wall
// time, medians of interleaved rounds with their spread. While our fetches
// run, a 1 ms timer on the application thread records its longest gap (the
// longest stall of that thread), and the process's peak resident memory
// above what it held just before is read. A second benchmark damages one
// chunk in the middle of the 500 MB archive on the server, fetches (which
// fails, naming the chunk), repairs it and fetches again, and counts the
// bytes nginx sent for each. A third times durable installs (the 500 MB
// package, and one of 10,000 small files) against the pipe made as durable
// (`&& sync -f DIR`) and against our own fetch with the syncs left out. The
// client runs on the application thread, as it must; this thread starts each
// fetch there and waits for its end.
#include "BenchEnvironment.h"
#include "BenchFailures.h"

#include "NginxServer.h"
#include "host/zpluginconfig.h"
#include "publisher/RepositoryPublisher.h"
#include "repository/trust/Ed25519.h"
#include "repository/core/InstallSync.h"
#include "repository/store/InstallStepHook.h"
#include "repository/RepositoryPackageSource.h"
#include "repository/transport/RepositorySettings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kSmallFiles = 300;
const char kPackage[] = "bench.model";

// Compressible text of `size` bytes: words from a small vocabulary.
QByteArray textBytes(qint64 size, quint32 seed)
{
    static const char* const words[] = {"the", "model", "token", "weight", "layer", "attention", "vocab", "merge",
                                        "config", "hidden", "size", "bias", "norm", "embed", "head", "rope"};
    QByteArray out;
    out.reserve(static_cast<int>(size));
    quint32 x = seed * 2654435761u + 1;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        out += words[(x >> 16) % 16];
        out += (x & 7) == 0 ? '\n' : ' ';
    }
    out.truncate(static_cast<int>(size));
    return out;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); -1 if absent.
qint64 statusBytes(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(QByteArray(field) + ':'))
            return line.mid(static_cast<int>(qstrlen(field)) + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// The longest gap between the ticks of a 1 ms timer on the application
// thread, from start() to stop().
class StallProbe {
public:
    void start()
    {
        BenchEnvironment::onApplicationThread([this] {
            timer_ = new QTimer;
            timer_->setTimerType(Qt::PreciseTimer);
            timer_->setInterval(1);
            last_ = std::chrono::steady_clock::now();
            longest_ = 0;
            QObject::connect(timer_, &QTimer::timeout, [this] {
                const auto now = std::chrono::steady_clock::now();
                longest_ = std::max(longest_, std::chrono::duration<double, std::milli>(now - last_).count());
                last_ = now;
            });
            timer_->start();
        });
    }
    // Milliseconds.
    double stop()
    {
        double out = 0;
        BenchEnvironment::onApplicationThread([&] {
            delete timer_;
            timer_ = nullptr;
            out = longest_;
        });
        return out;
    }

private:
    QTimer* timer_ = nullptr; // application thread's
    std::chrono::steady_clock::time_point last_;
    double longest_ = 0;
};

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool writeRandomFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 done = 0; done < size;) {
        const int n = int(qMin<qint64>(chunk.size(), size - done));
        if (RAND_bytes(reinterpret_cast<unsigned char*>(chunk.data()), n) != 1 || file.write(chunk.constData(), n) != n)
            return false;
        done += n;
    }
    return true;
}

// Runs `command` through /bin/sh; true when it exits with 0.
bool shell(const QString& command, QByteArray* output = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return false;
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

QString quoted(const QString& text) { return QLatin1Char('\'') + text + QLatin1Char('\''); }

// One published package in a repository served by nginx, a plug-in root for
// the client, and scratch space for the limits.
class FetchFixture {
public:
    // `smallFiles` > 0: a package of that many 1,000-byte text files in
    // folders of 100, instead of the model-like one of `packageBytes`.
    FetchFixture(ovrarepo::ArchiveFormat format, qint64 packageBytes, int smallFiles = 0)
        : dir_(BenchDeployment::temporaryBase() + QStringLiteral("/ovra-fetch-XXXXXX")), packageBytes_(packageBytes)
    {
        const QString content = dir_.path() + QStringLiteral("/content/") + QLatin1String(kPackage);
        const QString repo = dir_.path() + QStringLiteral("/repo");
        const QString key = dir_.path() + QStringLiteral("/repo.pem");
        if (!dir_.isValid() || !QDir().mkpath(content) || !QDir().mkpath(repo) || !QDir().mkpath(root()) ||
            !QDir().mkpath(scratch()))
            return;
        const auto writeText = [&](const QString& path, qint64 size, quint32 seed) {
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            const QByteArray bytes = textBytes(size, seed);
            return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
        };
        if (smallFiles > 0) {
            for (int i = 0; i < smallFiles; ++i) {
                if (!writeText(content + QStringLiteral("/d%1/f%2.txt").arg(i / 100, 3, 10, QLatin1Char('0')).arg(i), 1000, quint32(i)))
                    return;
            }
            files_ = smallFiles;
            packageBytes_ = qint64(smallFiles) * 1000;
        }
        // A model's shape: the weights most of it; vocabulary and
        // configuration as text; a few hundred small files.
        const qint64 vocab = packageBytes / 50;
        const qint64 small = 2000;
        const qint64 weights = packageBytes - vocab - kSmallFiles * small - 2000;
        if (smallFiles == 0) {
            if (!writeRandomFile(content + QStringLiteral("/weights.bin"), weights))
                return;
            if (!writeText(content + QStringLiteral("/vocab.txt"), vocab, 1) ||
                !writeText(content + QStringLiteral("/config.json"), 2000, 2))
                return;
            for (int i = 0; i < kSmallFiles; ++i) {
                if (!writeText(content + QStringLiteral("/tokenizer/part%1.json").arg(i, 3, 10, QLatin1Char('0')), small, 3 + i))
                    return;
            }
            files_ = kSmallFiles + 3;
        }
        QString publicKey;
        if (!ovrarepo::RepositoryPublisher::keygen(key, &publicKey).ok())
            return;
        const auto packed = ovrarepo::RepositoryPublisher::pack(dir_.path() + QStringLiteral("/content"), repo, key,
                                                                format);
        if (!packed.result.ok())
            return;
        const QString extension = ovrarepo::ArchiveWriter::extension(format);
        QDirIterator it(repo, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(extension))
                archive_ = path;
        }
        QFile archive(archive_);
        if (archive_.isEmpty() || !archive.open(QIODevice::ReadOnly))
            return;
        archiveBytes_ = archive.size();
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!hash.addData(&archive))
            return;
        sha256_ = hash.result().toHex();
        ovratest::NginxServer::Options options;
        options.root = repo;
        if (!nginx_.start(options))
            return;
        archiveUrl_ = nginx_.url(QLatin1Char('/') + QDir(repo).relativeFilePath(archive_));
        settings_.url = QUrl(nginx_.url(QStringLiteral("/")));
        settings_.publicKeys = {ovrarepo::Ed25519::decodeBase64(publicKey.toLatin1(), ovrarepo::Ed25519::kPublicKeySize)};
        settings_.isValidPackageName = &zpluginconfig::isValidPackageName;
        // OVRA_BENCH_CONNECTIONS: another parallelConnections, for comparing.
        if (qEnvironmentVariableIsSet("OVRA_BENCH_CONNECTIONS"))
            settings_.parallelConnections = qEnvironmentVariableIntValue("OVRA_BENCH_CONNECTIONS");
        valid_ = settings_.isUsable();
        // The package, its archive and the repository are gigabytes of dirty
        // pages: written out now, so that the first fetch's fsync of its
        // record does not wait for them.
        ::sync();
    }

    bool isValid() const { return valid_; }
    QString root() const { return dir_.path() + QStringLiteral("/plugins"); }
    QString scratch() const { return dir_.path() + QStringLiteral("/scratch"); }
    const ovrarepo::RepositorySettings& settings() const { return settings_; }
    const QString& archiveUrl() const { return archiveUrl_; }
    const QString& archivePath() const { return archive_; }
    QString archiveUri() const { return QUrl(archiveUrl_).path(); }
    qint64 archiveBytes() const { return archiveBytes_; }
    const QByteArray& sha256() const { return sha256_; }
    ovratest::NginxServer& nginx() { return nginx_; }
    // The published package's files, once they are not needed: gigabytes.
    void dropContent() { QDir(dir_.path() + QStringLiteral("/content")).removeRecursively(); }

    // The package as a client sees it before its first install: no folder,
    // no record of an installed version.
    void uninstall() const
    {
        QDir(root() + QLatin1Char('/') + QLatin1String(kPackage)).removeRecursively();
        QFile::remove(root() + QStringLiteral("/.ovra/records/") + QLatin1String(kPackage) + QStringLiteral(".json"));
    }

    // The installed package: all its files, at their full size.
    bool installed() const
    {
        qint64 bytes = 0;
        int files = 0;
        QDirIterator it(root() + QLatin1Char('/') + QLatin1String(kPackage), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            bytes += it.fileInfo().size();
            ++files;
        }
        return files == files_ && bytes == packageBytes_;
    }

private:
    QTemporaryDir dir_;
    ovratest::NginxServer nginx_;
    ovrarepo::RepositorySettings settings_;
    QString archive_;
    QString archiveUrl_;
    qint64 archiveBytes_ = 0;
    QByteArray sha256_;
    qint64 packageBytes_ = 0;
    int files_ = 0;
    bool valid_ = false;
};

// Our fetch, started on the application thread; seconds, or -1 on failure.
double fetchOnce(ovrarepo::RepositoryPackageSource* source, QString* error = nullptr)
{
    auto done = std::make_shared<std::promise<std::pair<bool, QString>>>();
    std::future<std::pair<bool, QString>> result = done->get_future();
    const auto start = std::chrono::steady_clock::now();
    // OVRA_BENCH_STEPS: when each step of the install is reached, on stderr,
    // to see where a fetch's time goes.
    if (qEnvironmentVariableIsSet("OVRA_BENCH_STEPS"))
        ovrarepo::setInstallStepHook([start](const char* step) {
            if (std::strcmp(step, "deleting") != 0)
                std::fprintf(stderr, "step %-12s %8.1f ms\n", step, secondsSince(start) * 1000);
        });
    QMetaObject::invokeMethod(
        source,
        [source, done] {
            source->fetch(QLatin1String(kPackage), {},
                          [done](bool ok, const QString& why) { done->set_value(std::make_pair(ok, why)); });
        },
        Qt::QueuedConnection);
    if (result.wait_for(std::chrono::minutes(5)) != std::future_status::ready)
        return -1;
    const auto r = result.get();
    if (qEnvironmentVariableIsSet("OVRA_BENCH_STEPS"))
        std::fprintf(stderr, "step done         %8.1f ms\n", secondsSince(start) * 1000);
    if (error)
        *error = r.second;
    return r.first ? secondsSince(start) : -1;
}

bool haveTools(benchmark::State& state)
{
    for (const char* tool : {"curl", "bsdtar"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
            state.SkipWithError((std::string(tool) + " is missing").c_str());
            return false;
        }
    }
    return true;
}

ovrarepo::RepositoryPackageSource* newSource(const FetchFixture& fixture,
                                             ovrarepo::Durability durability = ovrarepo::Durability::Auto,
                                             bool releaseUnpacked = false)
{
    ovrarepo::RepositoryPackageSource* source = nullptr;
    ovrarepo::RepositorySettings settings = fixture.settings();
    settings.durability = durability;
    settings.releaseUnpacked = releaseUnpacked;
    BenchEnvironment::onApplicationThread([&] { source = new ovrarepo::RepositoryPackageSource(fixture.root(), settings); });
    return source;
}

void setSpread(benchmark::State& state, const char* name, const std::vector<double>& seconds, double bytes)
{
    std::vector<double> rates;
    for (double s : seconds)
        rates.push_back(s > 0 ? bytes / s : 0);
    std::sort(rates.begin(), rates.end());
    state.counters[std::string(name) + "_bytes_per_s"] = median(rates);
    state.counters[std::string(name) + "_min"] = rates.empty() ? 0 : rates.front();
    state.counters[std::string(name) + "_max"] = rates.empty() ? 0 : rates.back();
}

void BM_Fetch(benchmark::State& state)
{
    const auto format = state.range(0) == 0 ? ovrarepo::ArchiveFormat::TarGz : ovrarepo::ArchiveFormat::TarZst;
    const qint64 packageBytes = state.range(1) * 1000 * 1000;
    if (!haveTools(state))
        return;
    FetchFixture fixture(format, packageBytes);
    if (!fixture.isValid()) {
        state.SkipWithError("could not publish and serve the package");
        return;
    }
    ovrarepo::RepositoryPackageSource* source = newSource(fixture);
    const QString pipeCommand = QStringLiteral("curl -sS --fail %1 | bsdtar -xf - -C %2")
                                    .arg(quoted(fixture.archiveUrl()), quoted(fixture.scratch()));
    const QString file = fixture.scratch() + QStringLiteral("/package");
    const QString fileCommand = QStringLiteral("curl -sS --fail -o %1 %2").arg(quoted(file), quoted(fixture.archiveUrl()));
    // Our install is durable (the default): so is this limit.
    const QString syncedCommand = pipeCommand + QStringLiteral(" && sync -f %1").arg(quoted(fixture.scratch()));
    std::vector<double> ours, pipe, pipeSynced, download, stalls, idleStalls, peaks;
    bool ok = true;
    int round = 0;
    StallProbe probe;
    for (auto _ : state) {
        // Four workloads, each first in turn, each after the dirty pages of
        // the one before are written out (untimed).
        for (int k = 0; k < 4; ++k) {
            const int which = (round + k) % 4;
            ::sync();
            if (which == 0) {
                fixture.uninstall();
                const qint64 idle = statusBytes("VmRSS");
                {
                    std::ofstream reset("/proc/self/clear_refs");
                    reset << "5";
                }
                probe.start();
                const double s = fetchOnce(source);
                stalls.push_back(probe.stop());
                // What the install moved into the trash is deleted after the
                // answer; not while the next workload runs.
                QThreadPool::globalInstance()->waitForDone(60000);
                const qint64 peak = statusBytes("VmHWM");
                if (idle > 0 && peak > 0)
                    peaks.push_back(double(peak - idle));
                ok = ok && s > 0 && fixture.installed();
                ours.push_back(s);
                // The same time with nothing to do: how long the machine
                // itself keeps a ready thread waiting.
                probe.start();
                std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, s)));
                idleStalls.push_back(probe.stop());
            } else if (which == 1 || which == 3) {
                const auto start = std::chrono::steady_clock::now();
                ok = shell(which == 1 ? pipeCommand : syncedCommand) && ok;
                (which == 1 ? pipe : pipeSynced).push_back(secondsSince(start));
                QDir(fixture.scratch()).removeRecursively();
                QDir().mkpath(fixture.scratch());
            } else {
                const auto start = std::chrono::steady_clock::now();
                ok = shell(fileCommand) && QFileInfo(file).size() == fixture.archiveBytes() && ok;
                download.push_back(secondsSince(start));
                QFile::remove(file);
            }
        }
        ++round;
    }
    BenchEnvironment::onApplicationThread([&] { delete source; });
    // Every one of our fetches downloaded the whole archive.
    qint64 served = 0;
    for (const auto& r : fixture.nginx().requests()) {
        if (r.uri == fixture.archiveUri() && (r.status == 200 || r.status == 206))
            served += r.bytesSent;
    }
    ok = ok && served >= 4 * qint64(state.iterations()) * fixture.archiveBytes();
    if (!ok)
        BenchFailures::fail(state, "BM_Fetch", "a fetch failed or gave the wrong content");
    const double bytes = double(fixture.archiveBytes());
    setSpread(state, "ours", ours, bytes);
    setSpread(state, "pipe", pipe, bytes);
    setSpread(state, "pipe_synced", pipeSynced, bytes);
    setSpread(state, "file", download, bytes);
    state.counters["stall_ms_median"] = median(stalls);
    state.counters["stall_ms_max"] = stalls.empty() ? 0 : *std::max_element(stalls.begin(), stalls.end());
    state.counters["idle_stall_ms_median"] = median(idleStalls);
    state.counters["peak_rss_above_idle"] = median(peaks);
    state.counters["peak_rss_above_idle_max"] = peaks.empty() ? 0 : *std::max_element(peaks.begin(), peaks.end());
    state.counters["archive_bytes"] = bytes;
}
BENCHMARK(BM_Fetch)
    ->ArgNames({"format", "mb"})
    ->Args({0, 50})
    ->Args({1, 50})
    ->Iterations(7)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fetch)
    ->ArgNames({"format", "mb"})
    ->Args({0, 500})
    ->Args({1, 500})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// CPU seconds (user + system) of this process, or of its children waited for.
double cpuSeconds(int who)
{
    rusage u {};
    if (::getrusage(who, &u) != 0)
        return 0;
    const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Every thread of this process on `cpus` (all threads made later inherit
// it from the thread that makes them); returns the set it had.
cpu_set_t pinProcess(const cpu_set_t& cpus)
{
    cpu_set_t before;
    CPU_ZERO(&before);
    ::sched_getaffinity(0, sizeof before, &before);
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        ::sched_setaffinity(tid.toInt(), sizeof cpus, &cpus);
    return before;
}

// Large packages at disk speed, and the CPU a fetch costs: one fetch of
// ours, from the request to the answer and the deletion of what went into
// the trash (what the command waits for before it exits), against
// `curl | bsdtar -xf - -C DIR && sync -f DIR` and `curl -o FILE && sync -f
// FILE`, each made as durable as our install. CPU is this process's (ours)
// or the shell's children's (the limits). With `cores` 2 every workload runs
// on the first two cores this process may use (ours by pinning all its
// threads, the limits by `taskset`); nginx is not pinned.
void BM_FetchLarge(benchmark::State& state)
{
    const qint64 packageBytes = state.range(0) * 1000 * 1000;
    const bool twoCores = state.range(1) == 2;
    const bool release = state.range(2) == 1; // the host setting releaseUnpacked
    if (!haveTools(state))
        return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t pair;
    CPU_ZERO(&pair);
    QStringList pairList;
    for (int c = 0; c < CPU_SETSIZE && pairList.size() < 2; ++c) {
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &pair);
            pairList << QString::number(c);
        }
    }
    if (twoCores && (pairList.size() < 2 || QStandardPaths::findExecutable(QStringLiteral("taskset")).isEmpty())) {
        state.SkipWithError("two cores and taskset are needed");
        return;
    }
    FetchFixture fixture(ovrarepo::ArchiveFormat::TarZst, packageBytes);
    if (!fixture.isValid()) {
        state.SkipWithError("could not publish and serve the package");
        return;
    }
    fixture.dropContent();
    ovrarepo::RepositoryPackageSource* source = newSource(fixture, ovrarepo::Durability::Auto, release);
    const QString file = fixture.scratch() + QStringLiteral("/package");
    const QString pipeCommand = QStringLiteral("curl -sS --fail %1 | bsdtar -xf - -C %2 && sync -f %2")
                                    .arg(quoted(fixture.archiveUrl()), quoted(fixture.scratch()));
    const QString fileCommand = QStringLiteral("curl -sS --fail -o %1 %2 && sync -f %1").arg(quoted(file), quoted(fixture.archiveUrl()));
    const auto run = [&](const QString& command) {
        if (!twoCores)
            return shell(command);
        QProcess process;
        process.start(QStringLiteral("taskset"), {QStringLiteral("-c"), pairList.join(QLatin1Char(',')), QStringLiteral("/bin/sh"),
                                                  QStringLiteral("-c"), command});
        return process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    };
    std::vector<double> ours, pipe, download, oursCpu, pipeCpu, peaks;
    bool ok = true;
    int round = 0;
    // Two cores: ours against the pipe; the download alone is the disk's.
    const int workloads = twoCores ? 2 : 3;
    for (auto _ : state) {
        for (int k = 0; k < workloads; ++k) {
            const int which = (round + k) % workloads;
            ::sync();
            if (which == 0) {
                fixture.uninstall();
                ::sync();
                cpu_set_t before;
                if (twoCores)
                    before = pinProcess(pair);
                const qint64 idle = statusBytes("VmRSS");
                {
                    std::ofstream reset("/proc/self/clear_refs");
                    reset << "5";
                }
                const double cpu = cpuSeconds(RUSAGE_SELF);
                const auto start = std::chrono::steady_clock::now();
                ok = fetchOnce(source) > 0 && ok;
                QThreadPool::globalInstance()->waitForDone(300000);
                ours.push_back(secondsSince(start));
                oursCpu.push_back(cpuSeconds(RUSAGE_SELF) - cpu);
                const qint64 peak = statusBytes("VmHWM");
                if (idle > 0 && peak > 0)
                    peaks.push_back(double(peak - idle));
                if (twoCores)
                    pinProcess(before);
                ok = ok && fixture.installed();
                fixture.uninstall(); // gigabytes
            } else {
                const double cpu = cpuSeconds(RUSAGE_CHILDREN);
                const auto start = std::chrono::steady_clock::now();
                ok = run(which == 1 ? pipeCommand : fileCommand) && ok;
                (which == 1 ? pipe : download).push_back(secondsSince(start));
                if (which == 1)
                    pipeCpu.push_back(cpuSeconds(RUSAGE_CHILDREN) - cpu);
                else
                    ok = QFileInfo(file).size() == fixture.archiveBytes() && ok;
                QDir(fixture.scratch()).removeRecursively();
                QDir().mkpath(fixture.scratch());
            }
        }
        ++round;
    }
    BenchEnvironment::onApplicationThread([&] { delete source; });
    if (!ok)
        BenchFailures::fail(state, "BM_FetchLarge", "a fetch or a limit failed or gave the wrong content");
    const double bytes = double(fixture.archiveBytes());
    setSpread(state, "ours", ours, bytes);
    setSpread(state, "pipe_synced", pipe, bytes);
    if (!twoCores)
        setSpread(state, "file_synced", download, bytes);
    state.counters["ours_cpu_s"] = median(oursCpu);
    state.counters["pipe_cpu_s"] = median(pipeCpu);
    state.counters["peak_rss_above_idle"] = median(peaks);
    state.counters["peak_rss_above_idle_max"] = peaks.empty() ? 0 : *std::max_element(peaks.begin(), peaks.end());
    state.counters["archive_bytes"] = bytes;
}
// The multi-gigabyte rows need about three times the package in free space.
BENCHMARK(BM_FetchLarge)
    ->ArgNames({"mb", "cores", "release"})
    ->Args({400, 0, 0})
    ->Args({400, 2, 0})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchLarge)
    ->ArgNames({"mb", "cores", "release"})
    ->Args({2000, 0, 0})
    ->Args({2000, 0, 1})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchLarge)
    ->ArgNames({"mb", "cores", "release"})
    ->Args({8000, 0, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One chunk in the middle of the 500 MB archive damaged on the server, then
// repaired: what each fetch made nginx send.
void BM_FetchRepair(benchmark::State& state)
{
    FetchFixture fixture(ovrarepo::ArchiveFormat::TarZst, 500LL * 1000 * 1000);
    if (!fixture.isValid()) {
        state.SkipWithError("could not publish and serve the package");
        return;
    }
    const qint64 middle = fixture.archiveBytes() / 2 + 12345;
    auto flip = [&] {
        QFile f(fixture.archivePath());
        char c = 0;
        return f.open(QIODevice::ReadWrite) && f.seek(middle) && f.getChar(&c) && f.seek(middle) &&
               f.putChar(static_cast<char>(~c));
    };
    auto sentSince = [&](int from) {
        qint64 sent = 0;
        const auto all = fixture.nginx().requests();
        for (int i = from; i < all.size(); ++i) {
            if (all[i].uri == fixture.archiveUri())
                sent += all[i].bytesSent;
        }
        return sent;
    };
    ovrarepo::RepositoryPackageSource* source = newSource(fixture);
    bool ok = true;
    qint64 damagedExtra = 0, repairSent = 0;
    QString error;
    for (auto _ : state) {
        fixture.uninstall();
        ok = flip() && ok;
        const int before = fixture.nginx().requests().size();
        ok = fetchOnce(source, &error) < 0 && error.contains(QLatin1String("Chunk")) && ok;
        damagedExtra = sentSince(before) - fixture.archiveBytes();
        ok = flip() && ok; // repaired
        const int again = fixture.nginx().requests().size();
        ok = fetchOnce(source) > 0 && fixture.installed() && ok;
        repairSent = sentSince(again);
    }
    BenchEnvironment::onApplicationThread([&] { delete source; });
    if (!ok)
        BenchFailures::fail(state, "BM_FetchRepair", "the damaged fetch did not fail naming its chunk, or the repair failed");
    state.counters["chunk_bytes"] = double(ovrarepo::RepositoryPublisher::kDefaultChunkSize);
    state.counters["damaged_fetch_extra_bytes"] = double(damagedExtra);
    state.counters["repair_fetch_bytes"] = double(repairSent);
    state.counters["archive_bytes"] = double(fixture.archiveBytes());
}
BENCHMARK(BM_FetchRepair)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a durable install costs: our fetch as installed by default (durable,
// the way InstallSync picks for the package and the root's file system), the
// same made durable by one syncfs and by each file synced, and with the syncs
// left out (the benchmark's switch,
// the durableInstall=false setting), against `curl | bsdtar -xf - && sync -f
// DIR` (the pipe made as durable) and the plain pipe. Everything written
// before is flushed (sync(), untimed) before each workload, so that none
// pays for another's dirty pages; other programs' writes on the same file
// system still fall on the durable ones, as they would on a user's machine.
void BM_FetchDurable(benchmark::State& state)
{
    const bool many = state.range(0) == 1;
    if (!haveTools(state))
        return;
    FetchFixture fixture(ovrarepo::ArchiveFormat::TarZst, 500LL * 1000 * 1000, many ? 10000 : 0);
    if (!fixture.isValid()) {
        state.SkipWithError("could not publish and serve the package");
        return;
    }
    using ovrarepo::Durability;
    const bool hybrid = ovrarepo::InstallSync::resolve(Durability::Auto, fixture.root()) == Durability::Auto;
    ovrarepo::RepositoryPackageSource* durable = newSource(fixture, Durability::Auto);
    ovrarepo::RepositoryPackageSource* whole = newSource(fixture, Durability::WholeFileSystem);
    ovrarepo::RepositoryPackageSource* each = newSource(fixture, Durability::EachFile);
    ovrarepo::RepositoryPackageSource* off = newSource(fixture, Durability::Off);
    const QString pipeCommand = QStringLiteral("curl -sS --fail %1 | bsdtar -xf - -C %2")
                                    .arg(quoted(fixture.archiveUrl()), quoted(fixture.scratch()));
    const QString syncedCommand = pipeCommand + QStringLiteral(" && sync -f %1").arg(quoted(fixture.scratch()));
    std::vector<double> ours, wholeTimes, eachTimes, unsynced, pipeSynced, pipe;
    ovrarepo::RepositoryPackageSource* const sources[] = {durable, whole, each, off};
    std::vector<double>* const fetchTimes[] = {&ours, &wholeTimes, &eachTimes, &unsynced};
    bool ok = true;
    int round = 0;
    for (auto _ : state) {
        for (int k = 0; k < 6; ++k) {
            const int which = (round + k) % 6;
            ::sync();
            if (which <= 3) {
                fixture.uninstall();
                ::sync();
                const double s = fetchOnce(sources[which]);
                QThreadPool::globalInstance()->waitForDone(60000);
                ok = ok && s > 0 && fixture.installed();
                fetchTimes[which]->push_back(s);
            } else {
                const auto start = std::chrono::steady_clock::now();
                ok = shell(which == 4 ? syncedCommand : pipeCommand) && ok;
                (which == 4 ? pipeSynced : pipe).push_back(secondsSince(start));
                QDir(fixture.scratch()).removeRecursively();
                QDir().mkpath(fixture.scratch());
            }
        }
        ++round;
    }
    BenchEnvironment::onApplicationThread([&] {
        for (ovrarepo::RepositoryPackageSource* source : sources)
            delete source;
    });
    if (!ok)
        BenchFailures::fail(state, "BM_FetchDurable", "a fetch failed or gave the wrong content");
    const double bytes = double(fixture.archiveBytes());
    setSpread(state, "ours", ours, bytes);
    setSpread(state, "whole", wholeTimes, bytes);
    setSpread(state, "each", eachTimes, bytes);
    setSpread(state, "unsynced", unsynced, bytes);
    setSpread(state, "pipe_synced", pipeSynced, bytes);
    setSpread(state, "pipe", pipe, bytes);
    state.counters["hybrid"] = hybrid ? 1 : 0;
    state.counters["archive_bytes"] = bytes;
}
BENCHMARK(BM_FetchDurable)->ArgName("files10k")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The cost of each package: 200 packages of 10 KB, fetched one after another
// (as the packages of one resource are) against all 200 asked at once (as
// 200 resources of one package each are), each installed as durable as by
// default, from nginx on loopback; one source for all, as a host has.
void BM_FetchMany(benchmark::State& state)
{
    constexpr int kPackages = 200;
    QTemporaryDir dir(BenchDeployment::temporaryBase() + QStringLiteral("/ovra-many-XXXXXX"));
    const QString content = dir.path() + QStringLiteral("/content");
    const QString repo = dir.path() + QStringLiteral("/repo");
    const QString root = dir.path() + QStringLiteral("/plugins");
    const QString key = dir.path() + QStringLiteral("/repo.pem");
    QString publicKey;
    QStringList names;
    bool ok = dir.isValid() && QDir().mkpath(repo) && QDir().mkpath(root) &&
        ovrarepo::RepositoryPublisher::keygen(key, &publicKey).ok();
    for (int i = 0; ok && i < kPackages; ++i) {
        const QString name = QStringLiteral("small.p%1").arg(i, 3, 10, QLatin1Char('0'));
        names << name;
        QFile f(content + QLatin1Char('/') + name + QStringLiteral("/model.bin"));
        ok = QDir().mkpath(QFileInfo(f).path()) && f.open(QIODevice::WriteOnly) && f.write(textBytes(10000, quint32(i))) == 10000;
    }
    ok = ok && ovrarepo::RepositoryPublisher::pack(content, repo, key, ovrarepo::ArchiveFormat::TarZst).result.ok();
    ovratest::NginxServer nginx;
    ovratest::NginxServer::Options options;
    options.root = repo;
    ok = ok && nginx.start(options);
    if (!ok) {
        state.SkipWithError("could not publish and serve the packages");
        return;
    }
    ovrarepo::RepositorySettings settings;
    settings.url = QUrl(nginx.url(QStringLiteral("/")));
    settings.publicKeys = {ovrarepo::Ed25519::decodeBase64(publicKey.toLatin1(), ovrarepo::Ed25519::kPublicKeySize)};
    settings.isValidPackageName = &zpluginconfig::isValidPackageName;
    ovrarepo::RepositoryPackageSource* source = nullptr;
    BenchEnvironment::onApplicationThread([&] { source = new ovrarepo::RepositoryPackageSource(root, settings); });
    const auto uninstall = [&] {
        for (const QString& name : names) {
            QDir(root + QLatin1Char('/') + name).removeRecursively();
            QFile::remove(root + QStringLiteral("/.ovra/records/") + name + QStringLiteral(".json"));
        }
        QThreadPool::globalInstance()->waitForDone(60000);
        ::sync();
    };
    // All of `batch` asked at once; seconds until the last answer, -1 when one failed.
    const auto fetchAll = [&](const QStringList& batch) {
        auto left = std::make_shared<std::atomic<int>>(batch.size());
        auto failed = std::make_shared<std::atomic<bool>>(false);
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> all = done->get_future();
        const auto start = std::chrono::steady_clock::now();
        QMetaObject::invokeMethod(
            source,
            [source, batch, left, failed, done] {
                for (const QString& name : batch) {
                    source->fetch(name, {}, [left, failed, done](bool good, const QString&) {
                        if (!good)
                            failed->store(true);
                        if (--*left == 0)
                            done->set_value();
                    });
                }
            },
            Qt::QueuedConnection);
        if (all.wait_for(std::chrono::minutes(5)) != std::future_status::ready || failed->load())
            return -1.0;
        return secondsSince(start);
    };
    (void)fetchAll(names.mid(0, 1)); // the index into the client's cache
    std::vector<double> oneByOne, atOnce;
    int round = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            uninstall();
            if ((round + k) % 2 == 0) {
                double total = 0;
                for (const QString& name : names) {
                    const double s = fetchAll({name});
                    ok = ok && s > 0;
                    total += s;
                }
                oneByOne.push_back(total);
            } else {
                const double s = fetchAll(names);
                ok = ok && s > 0;
                atOnce.push_back(s);
            }
            for (const QString& name : names)
                ok = ok && QFileInfo(root + QLatin1Char('/') + name + QStringLiteral("/model.bin")).size() == 10000;
        }
        ++round;
    }
    BenchEnvironment::onApplicationThread([&] { delete source; });
    QThreadPool::globalInstance()->waitForDone(60000);
    if (!ok)
        BenchFailures::fail(state, "BM_FetchMany", "a fetch failed or gave the wrong content");
    state.counters["one_by_one_s"] = median(oneByOne);
    state.counters["one_by_one_min"] = oneByOne.empty() ? 0 : *std::min_element(oneByOne.begin(), oneByOne.end());
    state.counters["one_by_one_max"] = oneByOne.empty() ? 0 : *std::max_element(oneByOne.begin(), oneByOne.end());
    state.counters["at_once_s"] = median(atOnce);
    state.counters["at_once_min"] = atOnce.empty() ? 0 : *std::min_element(atOnce.begin(), atOnce.end());
    state.counters["at_once_max"] = atOnce.empty() ? 0 : *std::max_element(atOnce.begin(), atOnce.end());
    state.counters["packages"] = kPackages;
}
BENCHMARK(BM_FetchMany)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// An update of a large model-like package in which one 10 MB file and the
// configuration changed (the publisher's tar.zst, large files on chunks of
// their own): what nginx sends for it and how long it takes, against a full
// fetch of the new version, on loopback and through a 100 Mbit/s cap.
class UpdateFixture {
public:
    explicit UpdateFixture(qint64 packageBytes)
        : dir_(BenchDeployment::temporaryBase() + QStringLiteral("/ovra-update-XXXXXX"))
    {
        if (!dir_.isValid())
            return;
        const QString key = dir_.path() + QStringLiteral("/repo.pem");
        QString publicKey;
        if (!ovrarepo::RepositoryPublisher::keygen(key, &publicKey).ok())
            return;
        const qint64 changed = 10 * 1000 * 1000;
        for (int v = 1; v <= 2; ++v) {
            const QString content = dir_.path() + QStringLiteral("/content%1/").arg(v) + QLatin1String(kPackage);
            if (!QDir().mkpath(content))
                return;
            // The weights are the same file in both versions.
            const QString weights = content + QStringLiteral("/weights.bin");
            if (v == 1 ? !writeRandomFile(weights, packageBytes - changed - 4000)
                       : ::link(QFile::encodeName(dir_.path() + QStringLiteral("/content1/") + QLatin1String(kPackage) +
                                                  QStringLiteral("/weights.bin")).constData(),
                                QFile::encodeName(weights).constData()) != 0)
                return;
            QFile config(content + QStringLiteral("/config.json"));
            if (!writeRandomFile(content + QStringLiteral("/head.bin"), changed) || !config.open(QIODevice::WriteOnly) ||
                config.write(textBytes(4000, quint32(v))) != 4000)
                return;
            config.close();
            ovrarepo::RepositoryPublisher::PackOptions options;
            options.privateKeyPaths = QStringList(key);
            options.format = ovrarepo::ArchiveFormat::TarZst;
            if (!ovrarepo::RepositoryPublisher::pack(dir_.path() + QStringLiteral("/content%1").arg(v),
                                                     dir_.path() + QStringLiteral("/www/v%1").arg(v), options)
                     .result.ok())
                return;
        }
        QDirIterator it(dir_.path() + QStringLiteral("/www/v2"), QDir::Files);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(QLatin1String(".tar.zst"))) {
                archiveUri_ = QStringLiteral("/v2/") + it.fileName();
                archiveBytes_ = it.fileInfo().size();
            }
        }
        ovratest::NginxServer::Options o;
        o.root = dir_.path() + QStringLiteral("/www");
        if (archiveUri_.isEmpty() || !nginx_.start(o))
            return;
        ovrarepo::RepositorySettings s;
        s.publicKeys = {ovrarepo::Ed25519::decodeBase64(publicKey.toLatin1(), ovrarepo::Ed25519::kPublicKeySize)};
        s.isValidPackageName = &zpluginconfig::isValidPackageName;
        v1_ = v2_ = s;
        v1_.url = QUrl(nginx_.url(QStringLiteral("/v1/")));
        v2_.url = QUrl(nginx_.url(QStringLiteral("/v2/")));
        valid_ = v1_.isUsable() && v2_.isUsable();
        ::sync();
    }

    bool isValid() const { return valid_; }
    QString root() const { return dir_.path() + QStringLiteral("/plugins"); }
    qint64 archiveBytes() const { return archiveBytes_; }

    // Version `v` fetched into the root (capped at `bytesPerSecond` when
    // not 0), from scratch when `fresh`: seconds (-1 on failure) and the
    // bytes nginx sent for version 2's archive.
    double fetch(int v, bool fresh, qint64 bytesPerSecond, qint64* sent)
    {
        if (fresh)
            QDir(root()).removeRecursively();
        QDir().mkpath(root());
        ovrarepo::RepositorySettings s = v == 1 ? v1_ : v2_;
        s.maxBytesPerSecond = bytesPerSecond;
        ovrarepo::RepositoryPackageSource* source = nullptr;
        BenchEnvironment::onApplicationThread([&] { source = new ovrarepo::RepositoryPackageSource(root(), s); });
        const int before = nginx_.requests().size();
        const double seconds = fetchOnce(source);
        BenchEnvironment::onApplicationThread([&] { delete source; });
        QThreadPool::globalInstance()->waitForDone(60000);
        *sent = 0;
        for (const auto& r : nginx_.requests().mid(before)) {
            if (r.uri == archiveUri_)
                *sent += r.bytesSent;
        }
        return seconds;
    }

private:
    QTemporaryDir dir_;
    ovratest::NginxServer nginx_;
    ovrarepo::RepositorySettings v1_, v2_;
    QString archiveUri_;
    qint64 archiveBytes_ = 0;
    bool valid_ = false;
};

void BM_FetchUpdate(benchmark::State& state)
{
    const qint64 packageBytes = state.range(0) * 1000 * 1000;
    const qint64 cap = state.range(1) * 1000 * 1000 / 8; // Mbit/s to bytes
    UpdateFixture fixture(packageBytes);
    if (!fixture.isValid()) {
        state.SkipWithError("could not publish and serve the two versions");
        return;
    }
    std::vector<double> updateSeconds, fullSeconds, updateBytes, fullBytes;
    bool ok = true;
    int round = 0;
    for (auto _ : state) {
        // The update and the full fetch, each first in turn.
        for (int k = 0; k < 2; ++k) {
            qint64 sent = 0;
            if ((round + k) % 2 == 0) {
                ok = fixture.fetch(1, true, 0, &sent) > 0 && ok; // version 1 installed, uncapped
                const double s = fixture.fetch(2, false, cap, &sent);
                ok = s > 0 && ok;
                updateSeconds.push_back(s);
                updateBytes.push_back(double(sent));
            } else {
                const double s = fixture.fetch(2, true, cap, &sent);
                ok = s > 0 && ok;
                fullSeconds.push_back(s);
                fullBytes.push_back(double(sent));
            }
        }
        ++round;
    }
    if (!ok)
        BenchFailures::fail(state, "BM_FetchUpdate", "a fetch failed");
    state.counters["update_s"] = median(updateSeconds);
    state.counters["full_s"] = median(fullSeconds);
    state.counters["update_bytes"] = median(updateBytes);
    state.counters["full_bytes"] = median(fullBytes);
    state.counters["archive_bytes"] = double(fixture.archiveBytes());
}
// A 2 GB package on loopback; through the cap, 500 MB (a full fetch of it
// takes 40 s there).
BENCHMARK(BM_FetchUpdate)->ArgNames({"mb", "mbit"})->Args({2000, 0})->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchUpdate)->ArgNames({"mb", "mbit"})->Args({500, 100})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
