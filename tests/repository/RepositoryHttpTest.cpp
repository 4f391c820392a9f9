// The repository client against a real nginx on 127.0.0.1: installs,
// updates, shared and resumed transfers, time-outs and an installer killed
// mid-transfer. nginx's access log shows what was asked for. The fault
// matrix (server errors, broken transfers and archives, full disk, kills at
// each install step, locks) is in RepositoryFaultTest.cpp.
#include "FetchChildProcess.h"
#include "RepoTestKit.h"

#include "EventLoopWait.h"
#include "NginxServer.h"

#include "repository/trust/ChunkVerifier.h"
#include "repository/RepositoryPackageSource.h"
#include "repository/fetch/VerifiedBytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace repotest;
using ovratest::NginxServer;
using ovrarepo::RepositoryPackageSource;

namespace {

// Lays out one temporary tree: `content` holds package sources, `www/repo` the published
// repository that nginx serves, and `plugins` the install root. The same key signs what is
// published and is handed to the client's settings. A test normally changes the sources first,
// then calls publish(), serve() and source() in that order.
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
        // Random bytes do not compress, so the archive stays about as large as the model file. The
        // update test also tells the versions apart by this size: 300000 bytes here, 400000 in the
        // new one.
        v1_ = {{"model.bin", randomBytes(300000)}, {"version.txt", "1"}, {"conf/run.json", "{}"}};
        writeTree(content_ + "/pkg", v1_);
        // The directory is made empty; the test publishes into it itself, so it can still swap the
        // package sources beforehand.
        QDir().mkpath(repo_);
    }

    // May be called again within a test to restart nginx with other rules. `extraLocations` is
    // nginx configuration text, used to slow, redirect or restrict answers.
    void serve(const QString& extraLocations = QString())
    {
        NginxServer::Options o;
        o.root = www_;
        o.extraLocations = extraLocations;
        ASSERT_TRUE(server_.start(o)) << server_.errorString().toStdString();
    }

    QUrl repoUrl(const QString& path = "/repo/") const { return QUrl(server_.url(path)); }

    // `parallel`: several connections for archives of any size (test
    // archives are below the default threshold).
    std::unique_ptr<RepositoryPackageSource> source(const QUrl& url, int indexMaxAge = 60, bool parallel = false)
    {
        ovrarepo::RepositorySettings s = settingsFor(url, key_);
        s.indexMaxAgeSeconds = indexMaxAge;
        // With a threshold of 0 even the small test archives qualify for several connections.
        if (parallel)
            s.parallelMinBytes = 0;
        // A new source has no index in memory, so its first fetch asks the server again. What it
        // shares with earlier sources is the state on disk under `root_`.
        return std::make_unique<RepositoryPackageSource>(root_, s);
    }
    std::unique_ptr<RepositoryPackageSource> source() { return source(repoUrl()); }

    // Requests for `uri` in the access log.
    QVector<NginxServer::LoggedRequest> requestsFor(const QString& uri) const
    {
        QVector<NginxServer::LoggedRequest> out;
        for (const auto& r : server_.requests()) {
            // The match is on the whole URI, so `/repo/index.json` does not count
            // `/repo/index.json.sig`. Log order is kept, which lets tests use last() for the
            // newest request.
            if (r.uri == uri)
                out.append(r);
        }
        return out;
    }
    // Looked up in the published repository at each call, so publish() must have run, and a later
    // publish() changes the answer.
    QString archiveUri(const QString& package = "pkg") const { return "/repo/" + publishedEntry(repo_, package).file; }

    // `packages` names what may be installed under `root_`. Comparing lists instead of testing for
    // emptiness makes a failure print the leftover paths. Tests whose fetch is cut short pass
    // `partialAllowed`, since a partial download is kept on purpose for resuming.
    void expectClean(const QStringList& packages, bool partialAllowed = false)
    {
        EXPECT_EQ(leftovers(root_, packages, partialAllowed), QStringList());
    }

    // Declared before `server_` and therefore destroyed after it, so the directory nginx serves
    // from outlives the server object.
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
    // The same source is used again because the age of the index is counted from its own earlier
    // download. The total request count is compared, so a request for any URI would show.
    EXPECT_TRUE(fetchAndWait(*src, "pkg").ok);
    EXPECT_EQ(server_.requests().size(), before);

    // With indexMaxAge 0 the index is revalidated every time: 304, no
    // signature, no archive.
    auto eager = source(repoUrl(), 0);
    EXPECT_TRUE(fetchAndWait(*eager, "pkg").ok);
    EXPECT_TRUE(fetchAndWait(*eager, "pkg").ok);
    const auto index = requestsFor("/repo/index.json");
    // One request came from `src` and two from `eager`. The first of `eager` is a full 200 because
    // a new source holds no index; its second carries If-None-Match and gets 304. The signature is
    // asked for once per 200, hence 2 below.
    ASSERT_EQ(index.size(), 3);
    EXPECT_EQ(index[1].status, 200);
    EXPECT_EQ(index[2].status, 304);
    EXPECT_FALSE(index[2].ifNoneMatch.isEmpty());
    EXPECT_EQ(requestsFor("/repo/index.json.sig").size(), 2);
    // The second source downloads no archive although it never installed anything itself: the
    // record on disk already matches the index.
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
    // The four calls are made with no wait between them, so the later ones find the first still
    // running. Three ask for one package and must share its transfer; `other` needs its own
    // archive but shares the index request.
    src->fetch("pkg", a.progress(), a.done());
    src->fetch("pkg", b.progress(), b.done());
    src->fetch("other", other.progress(), other.done());
    // A null progress callback is allowed, and this caller must still get its one completion call.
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
    // The temporary source lives until the end of the full expression, so it outlasts the wait
    // inside fetchAndWait().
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
    // Reads the installed package without pause while the update runs on the main thread. The
    // counters are atomic because both threads use them.
    std::thread reader([&] {
        while (!stop.load()) {
            QFile f(versionFile);
            const bool opened = f.open(QIODevice::ReadOnly);
            const QByteArray v = opened ? f.readAll() : QByteArray();
            const qint64 modelSize = QFileInfo(modelFile).size();
            // QFileInfo::size() is 0 for a missing file, so an absent model counts as a fault, as
            // does a half-written one. Version "1" beside a 400000-byte model is accepted, because
            // the swap may fall between the two reads.
            if (!opened || (v != "1" && v != "2") || (modelSize != 300000 && modelSize != 400000))
                ++faults;
            if (v == "2")
                sawNew = true;
            ++reads;
        }
    });
    const FetchOutcome out = fetchAndWait(*source(), "pkg");
    // The fetch may end before the reader's next pass, so it gets up to 5 seconds to see version 2
    // before it is stopped.
    ovratest::waitUntil([&] { return sawNew.load(); }, 5000);
    stop = true;
    // Joined before the ASSERT below: that macro returns from the test on failure, and destroying
    // a std::thread that is still joinable calls std::terminate. The thread also holds references
    // to these locals.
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
    // About 3 MiB with the first 512 KiB unthrottled leaves some 2560 KiB at 256 KiB/s, roughly 10
    // seconds in which to cut the connection.
    const Tree big{{"model.bin", randomBytes(3 << 20)}, {"version.txt", "1"}};
    writeTree(content_ + "/pkg", big);
    publish(content_, repo_, key_);
    const ::repotest::Entry entry = publishedEntry(repo_, "pkg");
    // Fast up to 512 KiB, then slow, so that the drop comes mid-transfer.
    serve("location /repo/ { limit_rate_after 512k; limit_rate 256k; }");
    auto src = source();
    FetchProbe probe;
    src->fetch("pkg", probe.progress(), probe.done());
    // The archive's hash is part of the partial file's name, so bytes kept from one archive are
    // not taken for the start of another.
    const QString partial = root_ + "/.ovra/partial/pkg." + entry.sha256 + ".part";
    // 600 KiB lies past the unthrottled 512 KiB, so the kill lands in the slow part and not after
    // the transfer has ended.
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
    // Resumed at the first chunk the partial file does not hold whole.
    const qint64 from = kept / entry.chunkSize * entry.chunkSize;
    const auto archive = requestsFor("/repo/" + entry.file);
    ASSERT_FALSE(archive.isEmpty());
    // HTTP ranges include their last byte, hence size - 1. The number of bytes sent then has to be
    // exactly size - from.
    EXPECT_EQ(archive.last().range, QStringLiteral("bytes=%1-%2").arg(from).arg(entry.size - 1));
    EXPECT_EQ(archive.last().status, 206);
    EXPECT_EQ(archive.last().bytesSent, entry.size - from);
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

    // The resume point expected for a partial holding the first half. For an archive of 1050000
    // bytes and 16 KiB chunks, 525000 / 16384 is 32, giving 524288.
    const qint64 half = bytes.size() / 2 / entry.chunkSize * entry.chunkSize;
    struct Row {
        const char* what;
        QString locations;
        QByteArray partialBytes;
        QString range; // what the fetch asks for
        int lastStatus;
    };
    const Row rows[] = {
        // The whole file comes; the chunks held are skipped.
        {"server ignores Range", "location /repo/ { max_ranges 0; }", bytes.left(bytes.size() / 2),
         QStringLiteral("bytes=%1-%2").arg(half).arg(bytes.size() - 1), 200},
        // No chunk of it passes its hash: fetched whole.
        {"partial is not a prefix of the archive", QString(), QByteArray(bytes.size() / 2, 'x'), QString(), 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Without this the second row would find the package the first row installed and would not
        // ask for the archive at all. The partial file is planted only after the wipe.
        QDir(root_).removeRecursively();
        writeTree(root_ + "/.ovra/partial", {{QFileInfo(partial).fileName(), row.partialBytes}});
        serve(row.locations);
        // Counted after the restart and just before the fetch, so the check below sees this row's
        // request alone.
        const int before = requestsFor("/repo/" + entry.file).size();
        const FetchOutcome out = fetchAndWait(*source(), "pkg");
        EXPECT_TRUE(out.ok) << out.error.toStdString();
        const auto asked = requestsFor("/repo/" + entry.file);
        ASSERT_EQ(asked.size(), before + 1) << "one request for the archive";
        EXPECT_EQ(asked.last().range, row.range);
        EXPECT_EQ(asked.last().status, row.lastStatus);
        EXPECT_EQ(readTree(root_ + "/pkg"), big);
        expectClean({"pkg"});
    }
}

// The faults of a reachable repository (server errors, broken transfers,
// bad archives) are the fault matrix's, in RepositoryFaultTest.cpp.
TEST_F(HttpRepoTest, MissingOrLoopingRepositoryFailsWithItsReason)
{
    publish(content_, repo_, key_);
    struct Row {
        const char* what;
        QString locations;
        QString url;
        const char* reason;
    };
    // `/nothing/` has no directory under the web root, so nginx answers 404. The loop rule matches
    // by prefix, so `/loop/index.json` is sent to `/loop/`, which redirects to itself until the
    // client gives up.
    const Row rows[] = {
        {"no repository there", QString(), "/nothing/", "404"},
        {"redirect loop", "location /loop/ { return 302 /loop/; }", "/loop/", "redirect"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QDir(root_).removeRecursively();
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
    // The rest of the path is carried over in $1, so `/moved/index.json` leads to
    // `/repo/index.json`, and the same holds for the signature and the archive.
    serve("location /moved/ { rewrite ^/moved/(.*)$ /repo/$1 redirect; }");
    const FetchOutcome out = fetchAndWait(*source(repoUrl("/moved/")), "pkg");
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(readTree(root_ + "/pkg"), v1_);
    // Qt now and then sends a request it follows a redirect from twice; the
    // target is asked once.
    EXPECT_FALSE(requestsFor("/moved/index.json").isEmpty());
    EXPECT_EQ(requestsFor("/repo/index.json").size(), 1);
    expectClean({"pkg"});
}

TEST_F(HttpRepoTest, UnreachableRepositoryServesTheInstalledCopyOnly)
{
    publish(content_, repo_, key_);
    serve();
    ASSERT_TRUE(fetchAndWait(*source(), "pkg").ok);
    // Taken while the server is up, so that the new sources below point at a port where
    // connections are then refused.
    const QUrl url = repoUrl();
    server_.stop();
    // This source has no index yet and must try the network first. Its failure is tolerated
    // because an installed copy exists; for `absent` there is none, so the connection error is
    // what the caller gets.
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
    // The zeroed port lets the kernel pick a free one, and getsockname() reads it back into `addr`
    // for the URL. Listening is enough for connections to be completed; nothing here calls
    // accept().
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
        // The 10-second wait is far longer than either time-out, so a fetch that ends reports its
        // own reason and not the probe's.
        const FetchOutcome out = fetchAndWait(src, "pkg", 10000);
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.error.contains(row.reason)) << out.error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg"));
        expectClean({}, true);
    }
    ::close(silent);
}

using Child = FetchChildProcess;

TEST_F(HttpRepoTest, InstallerKilledMidTransferLeavesNothingHalfInstalled)
{
    QDir(content_ + "/pkg").removeRecursively();
    const Tree big{{"model.bin", randomBytes(2 << 20)}};
    writeTree(content_ + "/pkg", big);
    publish(content_, repo_, key_);
    const ::repotest::Entry entry = publishedEntry(repo_, "pkg");
    // Of about 2 MiB, 256 KiB come at once and the other 1792 KiB at 128 KiB/s, some 14 seconds,
    // so the child is still downloading when it is killed.
    serve("location /repo/ { limit_rate_after 256k; limit_rate 128k; }");
    const QString partial = root_ + "/.ovra/partial/pkg." + entry.sha256 + ".part";
    {
        Child child({root_, repoUrl().toString(), key_.publicBase64, "pkg"});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(ovratest::waitUntil([&] { return QFileInfo(partial).size() > 0; }, 20000)) << child.output().toStdString();
        child.killNow();
    }
    EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg"));
    // The size of a missing file reads as 0, so the next check also proves that the partial file
    // survived the kill.
    const qint64 kept = QFileInfo(partial).size();
    EXPECT_GT(kept, 0);

    serve(); // full speed again
    // A second process shares no memory with the first, so a resumed transfer can only come from
    // what is on disk.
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

// A package big enough for many chunks (16 KiB each), served by nginx.
class ChunkedFetchTest : public HttpRepoTest {
protected:
    void SetUp() override
    {
        // The base must run first: it creates the directories and the key that publishing needs.
        // This fixture then publishes by itself, so its tests start with serve() and can rely on
        // `entry_`, `uri_` and `partial_`, which describe this one archive.
        HttpRepoTest::SetUp();
        QDir(content_ + "/pkg").removeRecursively();
        // The random megabyte alone fills 64 chunks of 16 KiB, while the run of one letter
        // compresses to very little.
        big_ = {{"model.bin", randomBytes(1 << 20)}, {"vocab.txt", QByteArray(100000, 'v')}, {"conf/run.json", "{}"}};
        writeTree(content_ + "/pkg", big_);
        publish(content_, repo_, key_);
        entry_ = publishedEntry(repo_, "pkg");
        uri_ = "/repo/" + entry_.file;
        partial_ = root_ + "/.ovra/partial/pkg." + entry_.sha256 + ".part";
    }
    // The archive requests since `from` in nginx's log.
    QVector<NginxServer::LoggedRequest> archiveRequests(int from = 0) const { return requestsFor(uri_).mid(from); }
    // Overwrites byte `at` of the served archive with its complement.
    void flipServedByte(qint64 at)
    {
        QFile f(repo_ + '/' + entry_.file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(at));
        char c = 0;
        ASSERT_TRUE(f.getChar(&c));
        // getChar() moved the position past the byte, so without seeking back the next byte would
        // be overwritten. The complement differs from any value, and the archive's length stays
        // the same, so only the contents give the damage away.
        ASSERT_TRUE(f.seek(at));
        ASSERT_TRUE(f.putChar(static_cast<char>(~c)));
    }

    // Chunks the partial file holds whole and good.
    int heldChunks() const
    {
        // No file means no chunks held. Tests poll this while a child process is still writing, so
        // each call reads the file afresh.
        QFile f(partial_);
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray bytes = f.readAll();
        const ovrarepo::ChunkVerifier layout(entry_);
        int held = 0;
        for (int c = 0; c < layout.count(); ++c) {
            // Near the end of a short file mid() returns fewer bytes, and check() is given that
            // real size. Every chunk is tested separately because several connections leave gaps,
            // so the file's length says nothing about which chunks are good.
            const QByteArray piece = bytes.mid(static_cast<int>(layout.offsetOf(c)), static_cast<int>(layout.lengthOf(c)));
            held += layout.check(c, piece.constData(), piece.size()) ? 1 : 0;
        }
        return held;
    }

    Tree big_;
    ::repotest::Entry entry_;
    QString uri_;
    QString partial_;
};

TEST_F(ChunkedFetchTest, LargeArchiveComesOverSeveralConnectionsInWholeChunks)
{
    ASSERT_GT(entry_.chunks.size(), 40);
    serve();
    FetchProbe probe;
    auto src = source(repoUrl(), 60, true);
    src->fetch("pkg", probe.progress(), probe.done());
    ASSERT_TRUE(probe.wait());
    ASSERT_TRUE(probe.ok()) << probe.error().toStdString();
    EXPECT_EQ(readTree(root_ + "/pkg"), big_);
    expectClean({"pkg"});
    const auto asked = archiveRequests();
    EXPECT_EQ(asked.size(), 4) << "four connections, one range each";
    qint64 sent = 0;
    for (const auto& r : asked) {
        SCOPED_TRACE(r.range.toStdString());
        EXPECT_EQ(r.status, 206);
        // Drops the six characters of "bytes=". For "bytes=0-278527" the bounds are 0 and 278527,
        // and 278528 is 17 chunks of 16384. The last range may end off a chunk boundary, at the
        // archive's final byte.
        const QStringList bounds = r.range.mid(6).split('-');
        ASSERT_EQ(bounds.size(), 2);
        EXPECT_EQ(bounds[0].toLongLong() % entry_.chunkSize, 0) << "ranges start at a chunk";
        const qint64 last = bounds[1].toLongLong();
        EXPECT_TRUE(last == entry_.size - 1 || (last + 1) % entry_.chunkSize == 0) << "and end at one";
        sent += r.bytesSent;
    }
    // Together with the chunk-aligned bounds, the exact sum shows that the connections neither
    // overlapped nor fetched a chunk twice.
    EXPECT_EQ(sent, entry_.size) << "every byte asked for once";
    // Progress counts verified bytes and ends at the size.
    EXPECT_EQ(probe.firstReceived(), 0) << "nothing held before";
    EXPECT_EQ(probe.lastReceived(), entry_.size);
    EXPECT_EQ(probe.lastTotal(), entry_.size);
}

TEST_F(ChunkedFetchTest, ServerIgnoringRangeIsReadOverOneConnection)
{
    // With max_ranges 0 nginx ignores the Range header and sends the whole file with status 200,
    // although the client is set to use several connections.
    serve("location /repo/ { max_ranges 0; }");
    const FetchOutcome out = fetchAndWait(*source(repoUrl(), 60, true), "pkg");
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(readTree(root_ + "/pkg"), big_);
    const auto asked = archiveRequests();
    ASSERT_EQ(asked.size(), 1) << "no second connection to a server that answers 200";
    EXPECT_EQ(asked[0].status, 200);
    EXPECT_EQ(asked[0].bytesSent, entry_.size);
    expectClean({"pkg"});
}

TEST_F(ChunkedFetchTest, DamagedChunkFailsNamingItAndIsTheOnlyPartFetchedAfterTheRepair)
{
    // A chunk past the middle, not the last one, so it has the full chunk length that the byte
    // counts below rely on. With 65 chunks it is number 33, starting at 33 * 16384 = 540672.
    const int bad = entry_.chunks.size() / 2 + 1;
    const qint64 badAt = qint64(bad) * entry_.chunkSize;
    QFile original(repo_ + '/' + entry_.file);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray good = original.readAll();
    original.close();
    flipServedByte(badAt + 100);
    serve();
    const FetchOutcome out = fetchAndWait(*source(repoUrl(), 60, true), "pkg");
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.error.contains(QStringLiteral("Chunk %1 of").arg(bad))) << out.error.toStdString();
    EXPECT_TRUE(out.error.contains(QStringLiteral("bytes %1 to").arg(badAt))) << out.error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg"));
    // Asked again once, alone: its own range; the other ranges were fetched
    // to their end, so that the partial file holds every other chunk.
    const QString chunkRange = QStringLiteral("bytes=%1-%2").arg(badAt).arg(badAt + entry_.chunkSize - 1);
    int retries = 0;
    qint64 sent = 0;
    for (const auto& r : archiveRequests()) {
        // Only the repeat request covers exactly this one chunk. The damaged chunk's first
        // transfer was part of a longer range and is not counted here.
        retries += r.range == chunkRange ? 1 : 0;
        sent += r.bytesSent;
    }
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(sent, entry_.size + entry_.chunkSize) << "the archive once, and the damaged chunk once more";
    EXPECT_EQ(heldChunks(), entry_.chunks.size() - 1);
    expectClean({}, true); // the verified chunks stay

    // Only the archive is put back. The index was published before the damage, so its hashes
    // already fit the original bytes.
    writeTree(repo_, {{entry_.file, good}}); // the server is repaired
    const int before = archiveRequests().size();
    const FetchOutcome again = fetchAndWait(*source(repoUrl(), 60, true), "pkg");
    ASSERT_TRUE(again.ok) << again.error.toStdString();
    EXPECT_EQ(readTree(root_ + "/pkg"), big_);
    const auto second = archiveRequests(before);
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(second[0].range, chunkRange);
    EXPECT_EQ(second[0].bytesSent, entry_.chunkSize) << "only the damaged chunk is fetched again";
    expectClean({"pkg"});
}

TEST_F(ChunkedFetchTest, InstallerKilledDuringAMultiConnectionFetchIsResumedByChunk)
{
    // Four connections give about 384 KiB/s together, so an archive of just over 1 MiB takes
    // nearly 3 seconds, and a quarter of it is verified well before the end.
    serve("location /repo/ { limit_rate 96k; }"); // per connection
    {
        Child child({root_, repoUrl().toString(), key_.publicBase64, "pkg", "--parallel=4"});
        ASSERT_TRUE(child.started());
        // Waits for verified chunks and not for file size, since the chunks arrive out of order
        // across the ranges.
        ASSERT_TRUE(ovratest::waitUntil([&] { return heldChunks() >= entry_.chunks.size() / 4; }, 30000)) << child.output().toStdString();
        child.killNow();
    }
    EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg"));
    EXPECT_LT(heldChunks(), entry_.chunks.size());
    serve();
    const int before = archiveRequests().size();
    Child again({root_, repoUrl().toString(), key_.publicBase64, "pkg", "--parallel=4"});
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(ovratest::waitUntil([&] { return again.finished(); }, 30000));
    EXPECT_EQ(again.exitCode(), 0) << again.output().toStdString();
    EXPECT_EQ(readTree(root_ + "/pkg"), big_);
    qint64 sent = 0;
    for (const auto& r : archiveRequests(before)) {
        EXPECT_EQ(r.status, 206) << r.range.toStdString();
        sent += r.bytesSent;
    }
    EXPECT_LT(sent, entry_.size) << "what the dead installer verified is not fetched again";
    expectClean({"pkg"});
}

TEST_F(ChunkedFetchTest, FormatOneIndexIsStillFetchedAndCheckedAsAWhole)
{
    // A chunk size of 0 gives an entry without a chunk list. The new index replaces the one from
    // SetUp() but names the same archive file, so `uri_` still applies.
    writeIndex(repo_, 5, {{"pkg", entryFor(repo_, entry_.file, "old", 0)}}, key_);
    QFile index(repo_ + "/index.json");
    ASSERT_TRUE(index.open(QIODevice::ReadOnly));
    // Makes sure the index really is in the old format; otherwise the fetch below would pass
    // without testing it.
    ASSERT_TRUE(index.readAll().contains("\"format\" : 1"));
    serve();
    // Several connections are allowed here, so the single request seen below is due to the missing
    // chunk list and not to the settings.
    const FetchOutcome out = fetchAndWait(*source(repoUrl(), 60, true), "pkg");
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(readTree(root_ + "/pkg"), big_);
    const auto asked = archiveRequests();
    ASSERT_EQ(asked.size(), 1) << "no chunk list: one connection";
    EXPECT_EQ(asked[0].status, 200);
    expectClean({"pkg"});
}

// Progress counts bytes as they arrive, not only chunks once verified: on a
// 100 KB/s link the count moves by at most what one second brings, long
// before the archive's one (4 MiB) chunk is whole. The verified bytes, told
// beside it, stay at none until then.
TEST_F(HttpRepoTest, ProgressOnASlowLinkMovesWithEveryBlockThatArrives)
{
    QDir(content_ + "/pkg").removeRecursively();
    writeTree(content_ + "/pkg", {{"model.bin", randomBytes(400 << 10)}});
    // Names the default chunk size explicitly, since the test needs the whole archive to fit in
    // one chunk.
    publish(content_, repo_, key_, ovrarepo::ArchiveFormat::TarGz, ovrarepo::RepositoryPublisher::kDefaultChunkSize);
    const ::repotest::Entry entry = publishedEntry(repo_, "pkg");
    ASSERT_EQ(entry.size <= entry.chunkSize, true) << "one chunk: verified bytes alone would jump from 0 to all";
    serve("location /repo/ { limit_rate 100k; }");
    auto src = source();
    QVector<qint64> counts;
    QVector<qint64> verified;
    bool done = false;
    bool ok = false;
    src->fetch(
        "pkg",
        [&](qint64 received, qint64) {
            counts.append(received);
            // Sampled in the same callback as the received count, so entry i of both lists
            // describes the same moment.
            verified.append(ovrarepo::VerifiedBytes::of("pkg"));
        },
        [&](bool success, const QString&) {
            done = true;
            ok = success;
        });
    ASSERT_TRUE(ovratest::waitUntil([&] { return done; }, 60000));
    EXPECT_TRUE(ok);
    ASSERT_FALSE(counts.isEmpty());
    // Starts from the first count, so a large jump in the very first report is measured too.
    qint64 largestStep = counts.first();
    int distinct = 1;
    for (int i = 1; i < counts.size(); ++i) {
        EXPECT_GE(counts.at(i), counts.at(i - 1)) << "progress never goes back";
        largestStep = qMax(largestStep, counts.at(i) - counts.at(i - 1));
        distinct += counts.at(i) != counts.at(i - 1) ? 1 : 0;
    }
    EXPECT_LE(largestStep, 100 * 1024) << "a step larger than one second of the link";
    // The archive is slightly over 400 KiB, so the division gives 4 and at least four different
    // counts must have been seen.
    EXPECT_GE(distinct, static_cast<int>(entry.size / (100 * 1024))) << "at least one step per second of the link";
    EXPECT_EQ(counts.last(), entry.size);
    // The archive's one chunk is checked once it is whole: before, every
    // count is of bytes received and not yet verified.
    ASSERT_EQ(verified.size(), counts.size());
    for (int i = 0; i < counts.size(); ++i) {
        if (counts.at(i) < entry.size) {
            EXPECT_EQ(verified.at(i), 0) << "at " << counts.at(i) << " bytes received";
        }
    }
    EXPECT_EQ(verified.last(), entry.size);
    // While the fetch runs, 0 means nothing verified yet; -1 means there is no fetch to report on.
    EXPECT_EQ(ovrarepo::VerifiedBytes::of("pkg"), -1) << "forgotten once the fetch ended";
}

} // namespace
