// The repository client against a real nginx on 127.0.0.1: installs,
// updates, resumed and failed transfers, several processes, a killed
// installer and a full disk. nginx's access log shows what was asked for.
#include "RepoTestKit.h"

#include "EventLoopWait.h"
#include "NginxServer.h"

#include "repository/RepositoryPackageSource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

using namespace repotest;
using ovratest::NginxServer;
using ovrarepo::RepositoryPackageSource;

namespace {

class HttpRepoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        content_ = tmp_.path() + "/content";
        www_ = tmp_.path() + "/www";
        repo_ = www_ + "/repo";
        root_ = tmp_.path() + "/plugins";
        v1_ = {{"model.bin", randomBytes(300000)}, {"version.txt", "1"}, {"conf/run.json", "{}"}};
        writeTree(content_ + "/pkg", v1_);
        QDir().mkpath(repo_);
    }

    void serve(const QString& extraLocations = QString())
    {
        NginxServer::Options o;
        o.root = www_;
        o.extraLocations = extraLocations;
        ASSERT_TRUE(server_.start(o)) << server_.errorString().toStdString();
    }

    QUrl repoUrl(const QString& path = "/repo/") const { return QUrl(server_.url(path)); }

    std::unique_ptr<RepositoryPackageSource> source(const QUrl& url, int indexMaxAge = 60)
    {
        ovrarepo::RepositorySettings s = settingsFor(url, key_);
        s.indexMaxAgeSeconds = indexMaxAge;
        return std::make_unique<RepositoryPackageSource>(root_, s);
    }
    std::unique_ptr<RepositoryPackageSource> source() { return source(repoUrl()); }

    // Requests for `uri` in the access log.
    QVector<NginxServer::LoggedRequest> requestsFor(const QString& uri) const
    {
        QVector<NginxServer::LoggedRequest> out;
        for (const auto& r : server_.requests()) {
            if (r.uri == uri)
                out.append(r);
        }
        return out;
    }
    QString archiveUri(const QString& package = "pkg") const { return "/repo/" + publishedEntry(repo_, package).file; }

    void expectClean(const QStringList& packages, bool partialAllowed = false)
    {
        EXPECT_EQ(leftovers(root_, packages, partialAllowed), QStringList());
    }

    QTemporaryDir tmp_;
    NginxServer server_;
    Key key_;
    QString content_;
    QString www_;
    QString repo_;
    QString root_;
    Tree v1_;
};

TEST_F(HttpRepoTest, InstallsOnceThenAnswersFromTheRecordAndRevalidatesTheIndex)
{
    publish(content_, repo_, key_);
    serve();
    auto src = source();
    const FetchOutcome first = fetchAndWait(*src, "pkg");
    ASSERT_TRUE(first.ok) << first.error.toStdString();
    EXPECT_EQ(readTree(root_ + "/pkg"), v1_);
    ASSERT_EQ(requestsFor(archiveUri()).size(), 1);
    EXPECT_EQ(requestsFor(archiveUri())[0].status, 200);
    EXPECT_EQ(requestsFor("/repo/index.json").size(), 1);
    EXPECT_EQ(requestsFor("/repo/index.json.sig").size(), 1);

    // Within indexMaxAge nothing is asked for at all.
    const int before = server_.requests().size();
    EXPECT_TRUE(fetchAndWait(*src, "pkg").ok);
    EXPECT_EQ(server_.requests().size(), before);

    // With indexMaxAge 0 the index is revalidated every time: 304, no
    // signature, no archive.
    auto eager = source(repoUrl(), 0);
    EXPECT_TRUE(fetchAndWait(*eager, "pkg").ok);
    EXPECT_TRUE(fetchAndWait(*eager, "pkg").ok);
    const auto index = requestsFor("/repo/index.json");
    ASSERT_EQ(index.size(), 3);
    EXPECT_EQ(index[1].status, 200);
    EXPECT_EQ(index[2].status, 304);
    EXPECT_FALSE(index[2].ifNoneMatch.isEmpty());
    EXPECT_EQ(requestsFor("/repo/index.json.sig").size(), 2);
    EXPECT_EQ(requestsFor(archiveUri()).size(), 1);
    expectClean({"pkg"});
}

TEST_F(HttpRepoTest, FetchesAtTheSameTimeShareOneTransfer)
{
    writeTree(content_ + "/other", {{"o.txt", "o"}});
    publish(content_, repo_, key_);
    serve();
    auto src = source();
    FetchProbe a, b, c, other;
    src->fetch("pkg", a.progress(), a.done());
    src->fetch("pkg", b.progress(), b.done());
    src->fetch("other", other.progress(), other.done());
    src->fetch("pkg", nullptr, c.done());
    ASSERT_TRUE(a.wait() && b.wait() && c.wait() && other.wait());
    for (const FetchProbe* p : {&a, &b, &c, &other}) {
        EXPECT_EQ(p->doneCalls(), 1);
        EXPECT_TRUE(p->ok()) << p->error().toStdString();
    }
    EXPECT_EQ(a.lastReceived(), publishedEntry(repo_, "pkg").size);
    EXPECT_EQ(b.lastTotal(), publishedEntry(repo_, "pkg").size);
    EXPECT_EQ(requestsFor(archiveUri()).size(), 1);
    EXPECT_EQ(requestsFor("/repo/index.json").size(), 1);
    EXPECT_EQ(src->fetchesInFlight(), 0);
    expectClean({"pkg", "other"});
}

TEST_F(HttpRepoTest, UpdateReplacesThePackageWithoutAMomentWhereReadersMissIt)
{
    publish(content_, repo_, key_);
    serve();
    ASSERT_TRUE(fetchAndWait(*source(), "pkg").ok);

    QDir(content_ + "/pkg").removeRecursively();
    const Tree v2{{"model.bin", randomBytes(400000)}, {"version.txt", "2"}, {"conf/run.json", "{\"v\":2}"}};
    writeTree(content_ + "/pkg", v2);
    publish(content_, repo_, key_);

    const QString versionFile = root_ + "/pkg/version.txt";
    const QString modelFile = root_ + "/pkg/model.bin";
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, faults{0};
    std::atomic<bool> sawNew{false};
    std::thread reader([&] {
        while (!stop.load()) {
            QFile f(versionFile);
            const bool opened = f.open(QIODevice::ReadOnly);
            const QByteArray v = opened ? f.readAll() : QByteArray();
            const qint64 modelSize = QFileInfo(modelFile).size();
            if (!opened || (v != "1" && v != "2") || (modelSize != 300000 && modelSize != 400000))
                ++faults;
            if (v == "2")
                sawNew = true;
            ++reads;
        }
    });
    const FetchOutcome out = fetchAndWait(*source(), "pkg");
    ovratest::waitUntil([&] { return sawNew.load(); }, 5000);
    stop = true;
    reader.join();
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(faults.load(), 0) << "a reader found the package missing or mixed";
    EXPECT_TRUE(sawNew.load());
    EXPECT_EQ(readTree(root_ + "/pkg"), v2);
    expectClean({"pkg"});
}

TEST_F(HttpRepoTest, DroppedTransferResumesWithARangeRequest)
{
    QDir(content_ + "/pkg").removeRecursively();
    const Tree big{{"model.bin", randomBytes(3 << 20)}, {"version.txt", "1"}};
    writeTree(content_ + "/pkg", big);
    publish(content_, repo_, key_);
    const ::repotest::Entry entry = publishedEntry(repo_, "pkg");
    // Fast up to 512 KiB, then slow, so that the drop comes mid-transfer.
    serve("location /repo/ { limit_rate_after 512k; limit_rate 256k; }");
    auto src = source();
    FetchProbe probe;
    src->fetch("pkg", probe.progress(), probe.done());
    const QString partial = root_ + "/.ovra/partial/pkg." + entry.sha256 + ".part";
    ASSERT_TRUE(ovratest::waitUntil([&] { return QFileInfo(partial).size() >= (600 << 10); }, 20000));
    server_.kill();
    ASSERT_TRUE(probe.wait());
    EXPECT_EQ(probe.doneCalls(), 1);
    EXPECT_FALSE(probe.ok());
    const qint64 kept = QFileInfo(partial).size();
    EXPECT_GE(kept, 600 << 10);
    EXPECT_LT(kept, entry.size);
    EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg"));
    expectClean({}, true);

    serve(); // same port, no rate limit
    const FetchOutcome out = fetchAndWait(*src, "pkg");
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    const auto archive = requestsFor("/repo/" + entry.file);
    ASSERT_FALSE(archive.isEmpty());
    EXPECT_EQ(archive.last().range, QStringLiteral("bytes=%1-").arg(kept));
    EXPECT_EQ(archive.last().status, 206);
    EXPECT_EQ(archive.last().bytesSent, entry.size - kept);
    EXPECT_EQ(readTree(root_ + "/pkg"), big);
    expectClean({"pkg"});
}

TEST_F(HttpRepoTest, PartialThatCannotBeResumedIsReplaced)
{
    QDir(content_ + "/pkg").removeRecursively();
    const Tree big{{"model.bin", randomBytes(1 << 20)}};
    writeTree(content_ + "/pkg", big);
    publish(content_, repo_, key_);
    const ::repotest::Entry entry = publishedEntry(repo_, "pkg");
    QFile archive(repo_ + '/' + entry.file);
    ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
    const QByteArray bytes = archive.readAll();
    const QString partial = root_ + "/.ovra/partial/pkg." + entry.sha256 + ".part";

    struct Row {
        const char* what;
        QString locations;
        QByteArray partialBytes;
        bool firstOk;
        int lastStatus;
    };
    const Row rows[] = {
        {"server ignores Range", "location /repo/ { max_ranges 0; }", bytes.left(bytes.size() / 2), true, 200},
        {"partial is not a prefix of the archive", QString(), QByteArray(bytes.size() / 2, 'x'), false, 206},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QDir(root_).removeRecursively();
        writeTree(root_ + "/.ovra/partial", {{QFileInfo(partial).fileName(), row.partialBytes}});
        serve(row.locations);
        FetchOutcome out = fetchAndWait(*source(), "pkg");
        EXPECT_EQ(out.ok, row.firstOk) << out.error.toStdString();
        const auto asked = requestsFor("/repo/" + entry.file);
        ASSERT_FALSE(asked.isEmpty());
        EXPECT_EQ(asked.last().range, QStringLiteral("bytes=%1-").arg(row.partialBytes.size()));
        EXPECT_EQ(asked.last().status, row.lastStatus);
        if (!row.firstOk) {
            EXPECT_TRUE(out.error.contains("SHA-256")) << out.error.toStdString();
            expectClean({}); // the bad partial is gone
            out = fetchAndWait(*source(), "pkg");
            EXPECT_TRUE(out.ok) << out.error.toStdString();
        }
        EXPECT_EQ(readTree(root_ + "/pkg"), big);
        expectClean({"pkg"});
    }
}

TEST_F(HttpRepoTest, EveryFailureEndsInOneReasonAndLeavesNothingBehind)
{
    publish(content_, repo_, key_);
    const ::repotest::Entry good = publishedEntry(repo_, "pkg");
    QFile archive(repo_ + '/' + good.file);
    ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
    const QByteArray bytes = archive.readAll();
    archive.close();
    writeTree(repo_, {{"pkg-truncated.tar.gz", bytes.left(bytes.size() / 2)}});

    struct Row {
        const char* what;
        QString locations;
        std::function<void()> arrange;
        QString url;
        const char* reason;
    };
    auto withEntry = [&](::repotest::Entry e) { return [this, e] { writeIndex(repo_, 10, {{"pkg", e}}, key_); }; };
    ::repotest::Entry missing = good, badHash = good, badSize = good, truncated = entryFor(repo_, "pkg-truncated.tar.gz", "t");
    missing.file = "pkg-missing.tar.gz";
    badHash.sha256 = QString(64, 'a');
    badSize.size = good.size + 100;
    const Row rows[] = {
        {"archive 404", QString(), withEntry(missing), "/repo/", "404"},
        {"archive 500", "location = /repo/" + good.file + " { return 500; }", withEntry(good), "/repo/", "500"},
        {"index 500", "location = /repo/index.json { return 500; }", withEntry(good), "/repo/", "500"},
        {"no repository there", QString(), withEntry(good), "/nothing/", "404"},
        {"checksum mismatch", QString(), withEntry(badHash), "/repo/", "SHA-256"},
        {"size mismatch", QString(), withEntry(badSize), "/repo/", "bytes"},
        {"truncated archive with a matching hash", QString(), withEntry(truncated), "/repo/", "damaged"},
        {"redirect loop", "location /loop/ { return 302 /loop/; }", withEntry(good), "/loop/", "redirect"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QDir(root_).removeRecursively();
        row.arrange();
        serve(row.locations);
        const FetchOutcome out = fetchAndWait(*source(repoUrl(row.url)), "pkg");
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.error.contains(row.reason, Qt::CaseInsensitive)) << out.error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg"));
        expectClean({});
    }
}

TEST_F(HttpRepoTest, FollowsARedirectToTheRepository)
{
    publish(content_, repo_, key_);
    serve("location /moved/ { rewrite ^/moved/(.*)$ /repo/$1 redirect; }");
    const FetchOutcome out = fetchAndWait(*source(repoUrl("/moved/")), "pkg");
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(readTree(root_ + "/pkg"), v1_);
    EXPECT_EQ(requestsFor("/moved/index.json").size(), 1);
    EXPECT_EQ(requestsFor("/repo/index.json").size(), 1);
    expectClean({"pkg"});
}

TEST_F(HttpRepoTest, UnreachableRepositoryServesTheInstalledCopyOnly)
{
    publish(content_, repo_, key_);
    serve();
    ASSERT_TRUE(fetchAndWait(*source(), "pkg").ok);
    const QUrl url = repoUrl();
    server_.stop();
    const FetchOutcome served = fetchAndWait(*source(url), "pkg");
    EXPECT_TRUE(served.ok) << served.error.toStdString();
    EXPECT_EQ(readTree(root_ + "/pkg"), v1_);
    const FetchOutcome missing = fetchAndWait(*source(url), "absent");
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.error.contains("refused", Qt::CaseInsensitive)) << missing.error.toStdString();
    expectClean({"pkg"});
}

TEST_F(HttpRepoTest, SilentOrStalledServerTimesOut)
{
    publish(content_, repo_, key_);
    // Accepts connections (the kernel does) and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const QUrl silentUrl(QStringLiteral("http://127.0.0.1:%1/repo/").arg(ntohs(addr.sin_port)));
    // Sends the archive a byte at a time after the first 1 KiB.
    serve("location ~ \\.tar\\.gz$ { limit_rate_after 1k; limit_rate 1; }");

    struct Row {
        const char* what;
        QUrl url;
        const char* reason;
    };
    const Row rows[] = {
        {"no answer", silentUrl, "did not answer within 300 ms"},
        {"stalled transfer", repoUrl(), "for 300 ms"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ovrarepo::RepositorySettings s = settingsFor(row.url, key_);
        s.connectTimeoutMs = 300;
        s.stallTimeoutMs = 300;
        RepositoryPackageSource src(root_, s);
        const FetchOutcome out = fetchAndWait(src, "pkg", 10000);
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.error.contains(row.reason)) << out.error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg"));
        expectClean({}, true);
    }
    ::close(silent);
}

// A child process running repository_fetch_child.
class Child {
public:
    explicit Child(const QStringList& args)
    {
        process_.setProgram(QStringLiteral(OVRA_FETCH_CHILD));
        process_.setArguments(args);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start();
    }
    ~Child()
    {
        if (process_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
            process_.waitForFinished(10000);
        }
    }
    bool started() { return process_.waitForStarted(10000); }
    bool finished() const { return process_.state() == QProcess::NotRunning; }
    void killNow()
    {
        ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
        process_.waitForFinished(10000); // reaped: its pid no longer holds the lock
    }
    int exitCode() const { return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1; }
    QString output() { return QString::fromLocal8Bit(process_.readAllStandardOutput() + process_.readAllStandardError()).trimmed(); }

private:
    QProcess process_;
};

TEST_F(HttpRepoTest, TwoProcessesInstallingOnePackageBothSucceedAndInstallItOnce)
{
    QDir(content_ + "/pkg").removeRecursively();
    const Tree big{{"model.bin", randomBytes(2 << 20)}};
    writeTree(content_ + "/pkg", big);
    publish(content_, repo_, key_);
    // Slow enough that the second process waits on the lock.
    serve("location /repo/ { limit_rate 2m; }");
    const QStringList args{root_, repoUrl().toString(), key_.publicBase64, "pkg"};
    Child first(args), second(args);
    ASSERT_TRUE(first.started() && second.started());
    ASSERT_TRUE(ovratest::waitUntil([&] { return first.finished() && second.finished(); }, 60000));
    EXPECT_EQ(first.exitCode(), 0) << first.output().toStdString();
    EXPECT_EQ(second.exitCode(), 0) << second.output().toStdString();
    const auto asked = requestsFor(archiveUri());
    ASSERT_EQ(asked.size(), 1) << "the package was downloaded more than once";
    EXPECT_EQ(asked[0].status, 200);
    EXPECT_EQ(readTree(root_ + "/pkg"), big);
    expectClean({"pkg"});
}

TEST_F(HttpRepoTest, InstallerKilledMidTransferLeavesNothingHalfInstalled)
{
    QDir(content_ + "/pkg").removeRecursively();
    const Tree big{{"model.bin", randomBytes(2 << 20)}};
    writeTree(content_ + "/pkg", big);
    publish(content_, repo_, key_);
    const ::repotest::Entry entry = publishedEntry(repo_, "pkg");
    serve("location /repo/ { limit_rate_after 256k; limit_rate 128k; }");
    const QString partial = root_ + "/.ovra/partial/pkg." + entry.sha256 + ".part";
    {
        Child child({root_, repoUrl().toString(), key_.publicBase64, "pkg"});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(ovratest::waitUntil([&] { return QFileInfo(partial).size() > 0; }, 20000)) << child.output().toStdString();
        child.killNow();
    }
    EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg"));
    const qint64 kept = QFileInfo(partial).size();
    EXPECT_GT(kept, 0);

    serve(); // full speed again
    Child again({root_, repoUrl().toString(), key_.publicBase64, "pkg"});
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(ovratest::waitUntil([&] { return again.finished(); }, 30000));
    EXPECT_EQ(again.exitCode(), 0) << again.output().toStdString();
    EXPECT_EQ(readTree(root_ + "/pkg"), big);
    const auto asked = requestsFor("/repo/" + entry.file);
    ASSERT_FALSE(asked.isEmpty());
    EXPECT_EQ(asked.last().status, 206) << "the dead installer's partial file is resumed";
    expectClean({"pkg"});
}

// A 1 MiB tmpfs at `dir`, unmounted on destruction; empty() when mounting is
// not allowed here.
class SmallDisk {
public:
    explicit SmallDisk(const QString& dir) : dir_(dir)
    {
        QDir().mkpath(dir_);
        mounted_ = ::mount("tmpfs", QFile::encodeName(dir_).constData(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(QFile::encodeName(dir_).constData(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    qint64 freeBytes() const
    {
        struct statvfs st {};
        return ::statvfs(QFile::encodeName(dir_).constData(), &st) == 0 ? qint64(st.f_bavail) * qint64(st.f_frsize) : -1;
    }

private:
    QString dir_;
    bool mounted_ = false;
};

TEST_F(HttpRepoTest, FullDiskFailsCleanlyWhileDownloadingAndWhileUnpacking)
{
    QDir(content_).removeRecursively();
    writeTree(content_ + "/download", {{"model.bin", randomBytes(3 << 20)}});  // the archive does not fit
    writeTree(content_ + "/unpack", {{"zeros.bin", QByteArray(3 << 20, '\0')}}); // its content does not
    publish(content_, repo_, key_);
    ASSERT_LT(publishedEntry(repo_, "unpack").size, 200000);
    serve();

    const QString small = tmp_.path() + "/small";
    const bool forceLimit = qEnvironmentVariableIsSet("OVRA_TEST_NO_TMPFS");
    SmallDisk disk(small);
    if (disk.mounted() && !forceLimit) {
        root_ = small + "/plugins";
        const qint64 freeBefore = disk.freeBytes();
        for (const char* package : {"download", "unpack"}) {
            SCOPED_TRACE(package);
            const FetchOutcome out = fetchAndWait(*source(), package);
            EXPECT_FALSE(out.ok);
            EXPECT_TRUE(out.error.contains("No space left on device")) << out.error.toStdString();
            EXPECT_FALSE(QFileInfo::exists(root_ + '/' + package));
            expectClean({});
            EXPECT_GE(disk.freeBytes(), freeBefore - (64 << 10)) << "the failed install still takes space";
        }
        return;
    }
    // No mount here: a child whose files may not grow beyond 1 MiB.
    for (const char* package : {"download", "unpack"}) {
        SCOPED_TRACE(package);
        Child child({root_, repoUrl().toString(), key_.publicBase64, package, QString::number(1 << 20)});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(ovratest::waitUntil([&] { return child.finished(); }, 30000));
        const QString output = child.output();
        if (child.exitCode() == 2)
            GTEST_SKIP() << "neither a tmpfs mount nor a file size limit works here: " << output.toStdString();
        EXPECT_EQ(child.exitCode(), 1);
        EXPECT_TRUE(output.contains("File too large")) << output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(root_ + '/' + package));
        expectClean({});
    }
}

} // namespace
