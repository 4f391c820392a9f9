// Fetch + verify + unpack + install of a 50 MB package from nginx on
// loopback through the repository client, against the same file fetched by
// curl and piped into bsdtar, and fetched by curl into a file and hashed by
// sha256sum. Throughputs: package bytes per second of wall time. The client
// runs on the application thread, as it must; this thread starts each fetch
// there and waits for its end.
#include "BenchEnvironment.h"
#include "BenchFailures.h"

#include "NginxServer.h"
#include "host/zpluginconfig.h"
#include "publisher/RepositoryPublisher.h"
#include "repository/Ed25519.h"
#include "repository/RepositoryPackageSource.h"
#include "repository/RepositorySettings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <chrono>
#include <future>
#include <memory>

namespace {

constexpr qint64 kPackageBytes = 50LL * 1000 * 1000;
constexpr int kFiles = 4;
const char kPackage[] = "bench.model50";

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
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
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
    explicit FetchFixture(ovrarepo::ArchiveFormat format)
        : dir_(BenchDeployment::temporaryBase() + QStringLiteral("/ovra-fetch-XXXXXX"))
    {
        const QString content = dir_.path() + QStringLiteral("/content/") + QLatin1String(kPackage);
        const QString repo = dir_.path() + QStringLiteral("/repo");
        const QString key = dir_.path() + QStringLiteral("/repo.pem");
        if (!dir_.isValid() || !QDir().mkpath(content) || !QDir().mkpath(repo) || !QDir().mkpath(root()) ||
            !QDir().mkpath(scratch()))
            return;
        for (int i = 0; i < kFiles; ++i) {
            if (!writeRandomFile(content + QStringLiteral("/part%1.bin").arg(i), kPackageBytes / kFiles))
                return;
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
        valid_ = settings_.isUsable();
    }

    bool isValid() const { return valid_; }
    QString root() const { return dir_.path() + QStringLiteral("/plugins"); }
    QString scratch() const { return dir_.path() + QStringLiteral("/scratch"); }
    const ovrarepo::RepositorySettings& settings() const { return settings_; }
    const QString& archiveUrl() const { return archiveUrl_; }
    qint64 archiveBytes() const { return archiveBytes_; }
    const QByteArray& sha256() const { return sha256_; }
    ovratest::NginxServer& nginx() { return nginx_; }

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
        return files == kFiles && bytes == kPackageBytes;
    }

private:
    QTemporaryDir dir_;
    ovratest::NginxServer nginx_;
    ovrarepo::RepositorySettings settings_;
    QString archive_;
    QString archiveUrl_;
    qint64 archiveBytes_ = 0;
    QByteArray sha256_;
    bool valid_ = false;
};

// Our fetch, started on the application thread; seconds, or -1 on failure.
double fetchOnce(ovrarepo::RepositoryPackageSource* source)
{
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    const auto start = std::chrono::steady_clock::now();
    QMetaObject::invokeMethod(
        source,
        [source, done] {
            source->fetch(QLatin1String(kPackage), {}, [done](bool ok, const QString&) { done->set_value(ok); });
        },
        Qt::QueuedConnection);
    if (result.wait_for(std::chrono::minutes(2)) != std::future_status::ready || !result.get())
        return -1;
    return secondsSince(start);
}

void BM_Fetch(benchmark::State& state)
{
    const auto format = state.range(0) == 0 ? ovrarepo::ArchiveFormat::TarGz : ovrarepo::ArchiveFormat::TarZst;
    for (const char* tool : {"curl", "bsdtar"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
            state.SkipWithError((std::string(tool) + " is missing").c_str());
            return;
        }
    }
    FetchFixture fixture(format);
    if (!fixture.isValid()) {
        state.SkipWithError("could not publish and serve the package");
        return;
    }
    ovrarepo::RepositoryPackageSource* source = nullptr;
    BenchEnvironment::onApplicationThread(
        [&] { source = new ovrarepo::RepositoryPackageSource(fixture.root(), fixture.settings()); });

    const QString pipeCommand = QStringLiteral("curl -sS --fail %1 | bsdtar -xf - -C %2")
                                    .arg(quoted(fixture.archiveUrl()), quoted(fixture.scratch()));
    // The faster of the common SHA-256 tools: OpenSSL's (hardware SHA where
    // the processor has it), else coreutils'.
    const bool openssl = !QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty();
    if (!openssl && QStandardPaths::findExecutable(QStringLiteral("sha256sum")).isEmpty()) {
        state.SkipWithError("neither openssl nor sha256sum is there");
        return;
    }
    state.SetLabel(openssl ? "sha256: openssl dgst" : "sha256: sha256sum");
    const QString file = fixture.scratch() + QStringLiteral("/package");
    const QString hashCommand = QStringLiteral("curl -sS --fail -o %1 %2 && %3 %1")
                                    .arg(quoted(file), quoted(fixture.archiveUrl()),
                                         openssl ? QStringLiteral("openssl dgst -sha256 -r") : QStringLiteral("sha256sum"));
    double ours = 0;
    double pipe = 0;
    double hash = 0;
    bool ok = true;
    int round = 0;
    for (auto _ : state) {
        // Three workloads, each first in turn.
        for (int k = 0; k < 3; ++k) {
            const int which = (round + k) % 3;
            if (which == 0) {
                fixture.uninstall();
                const double s = fetchOnce(source);
                ok = ok && s > 0 && fixture.installed();
                ours += s;
            } else if (which == 1) {
                const auto start = std::chrono::steady_clock::now();
                ok = shell(pipeCommand) && ok;
                pipe += secondsSince(start);
                QDir(fixture.scratch()).removeRecursively();
                QDir().mkpath(fixture.scratch());
            } else {
                QByteArray output;
                const auto start = std::chrono::steady_clock::now();
                ok = shell(hashCommand, &output) && output.startsWith(fixture.sha256()) && ok;
                hash += secondsSince(start);
                QFile::remove(file);
            }
        }
        ++round;
    }
    BenchEnvironment::onApplicationThread([&] { delete source; });
    // Every one of our fetches downloaded the whole archive.
    qint64 served = 0;
    for (const auto& r : fixture.nginx().requests()) {
        if (fixture.archiveUrl().endsWith(r.uri) && r.status == 200)
            served += r.bytesSent;
    }
    ok = ok && served >= 3 * qint64(state.iterations()) * fixture.archiveBytes();
    if (!ok)
        BenchFailures::fail(state, "BM_Fetch", "a fetch failed or gave the wrong content");
    const double bytes = double(fixture.archiveBytes()) * double(state.iterations());
    state.counters["ours_bytes_per_s"] = ours > 0 ? bytes / ours : 0;
    state.counters["pipe_bytes_per_s"] = pipe > 0 ? bytes / pipe : 0;
    state.counters["hash_bytes_per_s"] = hash > 0 ? bytes / hash : 0;
    state.counters["archive_bytes"] = double(fixture.archiveBytes());
}
BENCHMARK(BM_Fetch)->ArgName("format")->Arg(0)->Arg(1)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
