// How the repository client delivers over slow and faulty links: more
// connections than the network manager opens per host, faults ridden out
// inside one fetch, a drip judged over the whole transfer. Servers: the
// scripted server in the test process (pacing, drops) and nginx where a
// real server gives the fault (a restart on the same port).
#include "RepoTestKit.h"
#include "ScriptedHttpServer.h"

#include "EventLoopWait.h"
#include "FetchProbe.h"
#include "NginxServer.h"

#include "repository/transport/ConnectionSlots.h"
#include "repository/store/PackageStore.h"
#include "repository/RepositoryPackageSource.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using namespace repotest;
using ovratest::NginxServer;
using ovrarepo::ConnectionSlots;
using ovrarepo::RepositoryPackageSource;
using ovrarepo::RepositorySettings;

namespace {

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        www_ = tmp_.path() + "/www";
        root_ = tmp_.path() + "/plugins";
        // Just under 1 MiB: 64 chunks of 16 KiB: enough ranges for 16 connections.
        files_ = {{"model.bin", randomBytes((1 << 20) - (32 << 10))}, {"version.txt", "1"}};
        writeTree(tmp_.path() + "/content/pkg", files_);
        publish(tmp_.path() + "/content", www_ + "/repo", key_);
        entry_ = publishedEntry(www_ + "/repo", "pkg");
        archivePath_ = "/repo/" + entry_.file.toUtf8();
    }

    FetchOutcome fetchFrom(const QUrl& url, const std::function<void(RepositorySettings&)>& tweak, int timeoutMs = 60000)
    {
        RepositorySettings s = settingsFor(url, key_);
        s.parallelMinBytes = 0;
        if (tweak)
            tweak(s);
        RepositoryPackageSource src(root_, s);
        return fetchAndWait(src, "pkg", timeoutMs);
    }

    // Archive requests from `first` on, in order.
    QVector<int> archiveRequests(const ScriptedHttpServer& server, int first = 0) const
    {
        QVector<int> out;
        for (int i = first; i < server.requests().size(); ++i) {
            if (server.requests()[i].path == archivePath_)
                out.append(i);
        }
        return out;
    }

    static qint64 rangeStart(const QByteArray& range)
    {
        const int dash = range.indexOf('-');
        return range.startsWith("bytes=") && dash > 6 ? range.mid(6, dash - 6).toLongLong() : 0;
    }

    void expectInstalled()
    {
        EXPECT_EQ(readTree(root_ + "/pkg"), files_);
        QString version, sha;
        EXPECT_TRUE(ovrarepo::PackageStore(root_).readRecord("pkg", &version, &sha));
        EXPECT_EQ(sha, entry_.sha256);
        EXPECT_EQ(leftovers(root_, {"pkg"}), QStringList());
    }

    QTemporaryDir tmp_;
    Key key_;
    QString www_;
    QString root_;
    Tree files_;
    Entry entry_;
    QByteArray archivePath_;
};

// Tickets of one origin beyond what the manager opens wait, and are granted
// in order as slots come back; a withdrawn one never runs; other origins
// are not held up.
TEST(ConnectionSlotsTest, RequestsBeyondTheManagersConnectionsWaitUntilOneIsGivenBack)
{
    QNetworkAccessManager nam;
    ConnectionSlots* gate = ConnectionSlots::of(&nam);
    ASSERT_EQ(ConnectionSlots::of(&nam), gate);
    const QUrl a(QStringLiteral("http://127.0.0.1:8080/x")), sameOrigin(QStringLiteral("http://127.0.0.1:8080/y")),
        other(QStringLiteral("http://127.0.0.1:8081/x"));
    QVector<int> ran;
    QVector<quint64> tickets;
    for (int i = 0; i < ConnectionSlots::kPerOrigin + 3; ++i)
        tickets.append(gate->acquire(i % 2 ? a : sameOrigin, [&ran, i] { ran.append(i); }));
    const quint64 otherTicket = gate->acquire(other, [&ran] { ran.append(100); });
    EXPECT_TRUE(ran.isEmpty()) << "granted from inside acquire()";
    ASSERT_TRUE(ovratest::waitUntil([&] { return ran.size() == ConnectionSlots::kPerOrigin + 1; }, 5000));
    EXPECT_TRUE(ran.contains(100));
    EXPECT_EQ(gate->busy(a), ConnectionSlots::kPerOrigin);
    EXPECT_EQ(gate->waiting(a), 3);
    // The first waiting one is withdrawn; giving back two slots runs the next two.
    gate->release(tickets[ConnectionSlots::kPerOrigin]);
    gate->release(tickets[0]);
    gate->release(tickets[1]);
    ASSERT_TRUE(ovratest::waitUntil([&] { return ran.size() == ConnectionSlots::kPerOrigin + 3; }, 5000));
    EXPECT_FALSE(ran.contains(ConnectionSlots::kPerOrigin));
    EXPECT_EQ(ran.mid(ConnectionSlots::kPerOrigin + 1), (QVector<int>{ConnectionSlots::kPerOrigin + 1, ConnectionSlots::kPerOrigin + 2}));
    EXPECT_EQ(gate->waiting(a), 0);
    gate->release(otherTicket);
    EXPECT_EQ(gate->busy(other), 0);
}

// Every range takes several times the connect timeout on this link: a
// request waiting for one of the manager's connections must not count that
// wait as the server's silence, however many connections are asked for.
TEST_F(DeliveryTest, MoreConnectionsThanTheManagerOpensFinishOnASlowLink)
{
    using Reply = ScriptedHttpServer::Reply;
    ScriptedHttpServer server;
    ASSERT_TRUE(server.listen([&](const ScriptedHttpServer::Request& r) {
        Reply reply = ScriptedHttpServer::fileReply(www_, r);
        if (r.path == archivePath_) {
            // About 100 KB/s per connection: a range of 4 chunks takes ~0.65 s.
            reply.trickleAfter = 0;
            reply.trickleIntervalMs = 20;
            reply.trickleBytes = 2048;
        }
        return reply;
    }));
    for (int connections : {4, ConnectionSlots::kPerOrigin, 8, 16}) {
        SCOPED_TRACE(testing::Message() << connections << " connections");
        QDir(root_).removeRecursively();
        const int first = server.requests().size();
        const FetchOutcome out = fetchFrom(QUrl(server.url("/repo/")), [&](RepositorySettings& s) {
            s.parallelConnections = connections;
            s.connectTimeoutMs = 250;
        });
        ASSERT_TRUE(out.ok) << out.error.toStdString();
        expectInstalled();
        int ranges = 0;
        for (int i = first; i < server.requests().size(); ++i)
            ranges += server.requests()[i].path == archivePath_ ? 1 : 0;
        EXPECT_GE(ranges, connections) << "fewer ranges than connections";
    }
}

// Faults of the link inside one fetch: each ends with the package installed
// by the same fetch. A transfer that broke is asked again from the byte where
// it stopped, mid-chunk, so nothing that arrived is fetched twice.
TEST_F(DeliveryTest, BrokenTransfersAreAskedAgainFromWhereTheyStoppedAndInstallInTheSameFetch)
{
    using Reply = ScriptedHttpServer::Reply;
    const qint64 chunk = entry_.chunkSize;
    struct Row {
        const char* what;
        int connections;
        int faults;      // archive requests spoiled, the first ones
        bool silent;     // the link goes quiet (no data, then no answer) instead of closing
    };
    const Row rows[] = {
        {"connection closed mid-chunk, one connection", 1, 1, false},
        {"connection closed mid-chunk, four connections, twice each", 4, 8, false},
        {"link down for a while: no data, then no answer", 1, 1, true},
        {"link down for a while, four connections", 4, 4, true},
    };
    ScriptedHttpServer server;
    ASSERT_TRUE(server.listen({}));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QDir(root_).removeRecursively();
        const int first = server.requests().size();
        int spoiled = 0;
        QVector<QPair<int, qint64>> stops; // spoiled request, and the byte it stopped at
        QElapsedTimer down; // the link is down from the first fault for downMs
        constexpr qint64 downMs = 1500;
        server.setHandler([&](const ScriptedHttpServer::Request& r) {
            Reply reply = ScriptedHttpServer::fileReply(www_, r);
            if (r.path != archivePath_)
                return reply;
            if (row.silent && down.isValid() && !down.hasExpired(downMs)) {
                reply.silent = true;
                return reply;
            }
            if (spoiled < row.faults && reply.status / 100 == 2) {
                ++spoiled;
                // Halfway into the second chunk of what was asked.
                const qint64 at = qMin<qint64>(chunk + chunk / 2, reply.body.size() - 1);
                stops.append({server.requests().size() - 1, rangeStart(r.range) + at});
                if (row.silent) {
                    reply.trickleAfter = at;
                    reply.trickleIntervalMs = 3600 * 1000;
                    if (!down.isValid())
                        down.start();
                } else {
                    reply.dropAfter = at;
                }
            }
            return reply;
        });
        const FetchOutcome out = fetchFrom(QUrl(server.url("/repo/")), [&](RepositorySettings& s) {
            s.parallelConnections = row.connections;
            s.stallTimeoutMs = 400;
            s.connectTimeoutMs = 300;
        });
        ASSERT_TRUE(out.ok) << out.error.toStdString();
        expectInstalled();
        const QVector<int> asked = archiveRequests(server, first);
        ASSERT_GT(asked.size(), row.faults);
        // Every spoiled request is continued by a later one from the byte
        // where it stopped, mid-chunk.
        ASSERT_EQ(stops.size(), row.faults);
        for (const auto& stop : stops) {
            bool continued = false;
            for (int j : asked)
                continued = continued || (j > stop.first && rangeStart(server.requests()[j].range) == stop.second);
            EXPECT_TRUE(continued) << "the transfer that stopped at byte " << stop.second << " was not continued from there";
        }
        qint64 sent = 0;
        for (int i : asked)
            sent += server.bodyBytesSent(i);
        // Bytes sent more than once: at most 1 MiB per connection and fault
        // (what sockets held when a connection ended; Qt may also ask once
        // more by itself when a connection ends early).
        EXPECT_LE(sent - entry_.size, qint64(row.faults) * (1 << 20));
    }
}

// A link that stays down: the fetch gives up after its attempts, says how
// many it made over how long, and keeps what came for the next fetch.
TEST_F(DeliveryTest, LinkThatStaysDownGivesUpAfterTheAttemptsSayingHowManyAndKeepsWhatCame)
{
    using Reply = ScriptedHttpServer::Reply;
    ScriptedHttpServer server;
    bool broken = false;
    ASSERT_TRUE(server.listen([&](const ScriptedHttpServer::Request& r) {
        Reply reply = ScriptedHttpServer::fileReply(www_, r);
        if (r.path == archivePath_) {
            if (broken) {
                reply.silent = true;
            } else {
                broken = true;
                reply.dropAfter = 3 * entry_.chunkSize;
            }
        }
        return reply;
    }));
    const FetchOutcome out = fetchFrom(QUrl(server.url("/repo/")), [&](RepositorySettings& s) {
        s.parallelConnections = 1;
        s.connectTimeoutMs = 200;
        s.transferRetries = 3;
    });
    ASSERT_FALSE(out.ok);
    EXPECT_TRUE(out.error.contains("gave up after 4 attempts over")) << out.error.toStdString();
    EXPECT_TRUE(out.error.contains("did not answer within 200 ms")) << out.error.toStdString();
    // Each attempt asked for the rest from the byte where the transfer
    // stopped. (Qt itself may ask once more, whole, when a connection ends
    // early; that is not an attempt of ours.)
    QVector<QByteArray> ranges;
    for (int i : archiveRequests(server)) {
        if (!server.requests()[i].range.isEmpty())
            ranges.append(server.requests()[i].range);
    }
    const QByteArray rest = "bytes=" + QByteArray::number(3 * entry_.chunkSize) + '-' + QByteArray::number(entry_.size - 1);
    EXPECT_EQ(ranges, QVector<QByteArray>(3, rest));
    EXPECT_EQ(partialFiles(root_).size(), 1);
    EXPECT_EQ(leftovers(root_, {}, true), QStringList());
}

// A drip: bytes come, over all connections together fewer than the least
// rate. The fetch ends within two windows with the rate message, and the
// progress showed the bytes that did arrive although no chunk completed.
TEST_F(DeliveryTest, DripOverAllConnectionsEndsWithinTwoWindowsAndShowsWhatArrived)
{
    using Reply = ScriptedHttpServer::Reply;
    ScriptedHttpServer server;
    QElapsedTimer sinceArchive;
    ASSERT_TRUE(server.listen([&](const ScriptedHttpServer::Request& r) {
        Reply reply = ScriptedHttpServer::fileReply(www_, r);
        if (r.path == archivePath_) {
            if (!sinceArchive.isValid())
                sinceArchive.start();
            // ~1 KB/s per connection: 4 KB/s in all, below 8 KiB/s.
            reply.trickleAfter = 0;
            reply.trickleIntervalMs = 100;
            reply.trickleBytes = 100;
        }
        return reply;
    }));
    RepositorySettings s = settingsFor(QUrl(server.url("/repo/")), key_);
    s.parallelMinBytes = 0;
    s.parallelConnections = 4;
    s.stallTimeoutMs = 1500;
    s.minBytesPerSecond = 8192;
    RepositoryPackageSource src(root_, s);
    FetchProbe probe;
    src.fetch("pkg", probe.progress(), probe.done());
    ASSERT_TRUE(probe.wait(30000));
    const qint64 ranFor = sinceArchive.elapsed();
    ASSERT_FALSE(probe.ok());
    // Judged over the whole transfer (a connection that falls below its
    // share is asked again instead).
    EXPECT_TRUE(probe.error().contains("connections, slower than the least rate of 8192 bytes/s")) << probe.error().toStdString();
    const QVector<int> asked = archiveRequests(server);
    ASSERT_FALSE(asked.isEmpty());
    qint64 arrived = 0;
    for (int i : asked)
        arrived += server.bodyBytesSent(i);
    EXPECT_GT(probe.lastReceived(), 0) << "the progress did not show the bytes that arrived";
    EXPECT_LE(probe.lastReceived(), arrived);
    EXPECT_LT(ranFor, 2 * s.stallTimeoutMs) << "the drip was not ended within two windows";
}

// nginx restarted on the same port in the middle of a transfer (a routine
// deploy): the fetch goes on once it is back and installs.
TEST_F(DeliveryTest, ServerRestartedMidTransferIsRiddenOutInTheSameFetch)
{
    NginxServer nginx;
    NginxServer::Options o;
    o.root = www_;
    o.extraLocations = "location /repo/ { limit_rate_after 64k; limit_rate 512k; }";
    if (NginxServer::binary().isEmpty())
        GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(nginx.start(o)) << nginx.errorString().toStdString();
    for (int connections : {1, 4}) {
        SCOPED_TRACE(testing::Message() << connections << " connections");
        QDir(root_).removeRecursively();
        const qint64 rowStart = QDateTime::currentMSecsSinceEpoch();
        if (!nginx.isRunning()) {
            ASSERT_TRUE(nginx.start(o)) << nginx.errorString().toStdString();
        }
        RepositorySettings s = settingsFor(QUrl(nginx.url("/repo/")), key_);
        s.parallelMinBytes = 0;
        s.parallelConnections = connections;
        RepositoryPackageSource src(root_, s);
        FetchProbe probe;
        bool restarted = false;
        qint64 atRestart = -1;
        src.fetch("pkg", [&](qint64 received, qint64 total) {
            probe.progress()(received, total);
            if (!restarted && received > 0 && received < total) {
                restarted = true;
                atRestart = received;
                // From the event loop: not inside the client's callback.
                QTimer::singleShot(0, [&] {
                    nginx.kill();
                    // Away for a moment, as in a deploy.
                    QTimer::singleShot(300, [&] { EXPECT_TRUE(nginx.start(o)) << nginx.errorString().toStdString(); });
                });
            }
        }, probe.done());
        ASSERT_TRUE(probe.wait(60000));
        ASSERT_TRUE(probe.ok()) << probe.error().toStdString();
        ASSERT_TRUE(restarted) << "the transfer ended before the restart";
        expectInstalled();
        // The requests the killed server did not log were cut off; every
        // one it answered asked for a range: never the whole archive again.
        int answered = 0;
        for (const auto& r : nginx.requests()) {
            if (r.uri == QString::fromUtf8(archivePath_) && r.atMs >= rowStart) {
                ++answered;
                EXPECT_FALSE(r.range.isEmpty()) << "the whole archive was asked again";
            }
        }
        EXPECT_GT(answered, 0);
        EXPECT_GT(atRestart, 0);
    }
}

// Ranges: the missing chunks are dealt out evenly, so that every connection
// has a share (not 4, 4, 4, 1), and once nothing is left a free connection
// takes over the second half of the largest range still open.
TEST_F(DeliveryTest, RangesAreDealtEvenlyAndAFreeConnectionTakesOverHalfOfTheLargestOpenOne)
{
    using Reply = ScriptedHttpServer::Reply;
    const qint64 chunk = entry_.chunkSize;
    const int chunks = static_cast<int>((entry_.size + chunk - 1) / chunk);
    const auto lengthOf = [](const QByteArray& range) {
        const int dash = range.indexOf('-');
        return range.mid(dash + 1).toLongLong() - range.mid(6, dash - 6).toLongLong() + 1;
    };
    ScriptedHttpServer server;
    ASSERT_TRUE(server.listen([&](const ScriptedHttpServer::Request& r) {
        Reply reply = ScriptedHttpServer::fileReply(www_, r);
        // The range from the start is slow; every other is fast.
        if (r.path == archivePath_ && rangeStart(r.range) == 0) {
            reply.trickleAfter = 0;
            reply.trickleIntervalMs = 20;
            reply.trickleBytes = 2048;
        }
        return reply;
    }));
    const FetchOutcome out = fetchFrom(QUrl(server.url("/repo/")), [&](RepositorySettings& s) {
        s.parallelConnections = 4;
        s.takeOverMinBytes = chunk; // the test archive is small
    });
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    expectInstalled();
    const QVector<int> asked = archiveRequests(server);
    ASSERT_GE(asked.size(), 5);
    // The first four: parts that differ by one chunk at most, covering the archive.
    qint64 covered = 0;
    for (int i = 0; i < 4; ++i) {
        const QByteArray range = server.requests()[asked[i]].range;
        SCOPED_TRACE(range.toStdString());
        const qint64 parts = lengthOf(range);
        EXPECT_GE(parts, (chunks / 4) * chunk - chunk);
        EXPECT_LE(parts, (chunks + 3) / 4 * chunk);
        covered += parts;
    }
    EXPECT_EQ(covered, entry_.size);
    // The slow first range was taken over from its middle on and its
    // connection stopped there, long before its end.
    const qint64 firstLength = lengthOf(server.requests()[asked[0]].range);
    bool takenOver = false;
    for (int i = 4; i < asked.size(); ++i) {
        const qint64 from = rangeStart(server.requests()[asked[i]].range);
        takenOver = takenOver || (from > 0 && from < firstLength && from % chunk == 0);
    }
    EXPECT_TRUE(takenOver) << "no free connection took over a part of the slow range";
    EXPECT_LT(server.bodyBytesSent(asked[0]), firstLength);
}

} // namespace

// What the unpacker is done with is punched out of the partial file, so that
// a large package's bytes are not written to the disk twice; a later fetch
// then asks for exactly the chunks the partial file no longer holds whole
// (the punched ones and those that never came), none that it holds.
TEST_F(DeliveryTest, UnpackedChunksLeaveThePartialFileAndTheNextFetchAsksForExactlyThoseNotHeld)
{
    using Reply = ScriptedHttpServer::Reply;
    // Large enough for several runs of punched chunks (8 MiB each at least).
    const Tree files = {{"weights.bin", randomBytes(24 << 20)}, {"config.json", "{}"}};
    writeTree(tmp_.path() + "/big/content/bigpkg", files);
    publish(tmp_.path() + "/big/content", www_ + "/big", key_, ovrarepo::ArchiveFormat::TarZst, 64 << 10);
    const Entry entry = publishedEntry(www_ + "/big", "bigpkg");
    ASSERT_TRUE(entry.hasChunks());
    const QByteArray path = "/big/" + entry.file.toUtf8();
    const qint64 stopAt = entry.size * 3 / 4 + 1000;
    bool spoil = true;
    ScriptedHttpServer server;
    ASSERT_TRUE(server.listen([&](const ScriptedHttpServer::Request& r) {
        Reply reply = ScriptedHttpServer::fileReply(www_, r);
        if (r.path == path && spoil) {
            // The link goes quiet: the unpacker catches up before the fetch ends.
            reply.trickleAfter = stopAt;
            reply.trickleIntervalMs = 3600 * 1000;
        }
        return reply;
    }));
    const auto fetch = [&] {
        RepositorySettings s = settingsFor(QUrl(server.url("/big/")), key_);
        s.parallelConnections = 1; // one request per run of missing chunks
        s.stallTimeoutMs = 2000;
        s.transferRetries = 0;
        RepositoryPackageSource src(root_, s);
        return fetchAndWait(src, "bigpkg", 60000);
    };
    const FetchOutcome broken = fetch();
    ASSERT_FALSE(broken.ok);
    const QStringList partials = partialFiles(root_);
    ASSERT_EQ(partials.size(), 1);
    const QString partialPath = root_ + "/.ovra/partial/" + partials.first();
    QFile partial(partialPath);
    ASSERT_TRUE(partial.open(QIODevice::ReadOnly));
    const QByteArray kept = partial.readAll();
    partial.close();
    // Which chunks the partial file holds whole and good.
    const int count = entry.chunks.size();
    QVector<bool> held(count, false);
    qint64 heldBytes = 0;
    for (int c = 0; c < count; ++c) {
        const qint64 at = c * entry.chunkSize, length = qMin(entry.chunkSize, entry.size - at);
        held[c] = at + length <= kept.size() &&
            QCryptographicHash::hash(kept.mid(int(at), int(length)), QCryptographicHash::Sha256) == entry.chunks[c];
        heldBytes += held[c] ? length : 0;
    }
    // The first chunks were unpacked before the link went quiet, and left.
    EXPECT_FALSE(held[0]);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(partialPath).constData(), &st), 0);
    EXPECT_LT(qint64(st.st_blocks) * 512, stopAt - (8 << 20)) << "nothing was punched out";
    // Some came after the part unpacked, and is held.
    EXPECT_GT(heldBytes, 0);
    spoil = false;
    const int first = server.requests().size();
    const FetchOutcome again = fetch();
    ASSERT_TRUE(again.ok) << again.error.toStdString();
    EXPECT_EQ(readTree(root_ + "/bigpkg"), files);
    QVector<int> asked(count, 0);
    const QVector<ScriptedHttpServer::Request> requests = server.requests();
    for (int i = first; i < requests.size(); ++i) {
        const ScriptedHttpServer::Request& r = requests[i];
        if (r.path != path)
            continue;
        const QList<QByteArray> bounds = r.range.mid(6).split('-');
        ASSERT_TRUE(r.range.startsWith("bytes=") && bounds.size() == 2) << r.range.constData();
        const qint64 from = bounds[0].toLongLong(), to = bounds[1].toLongLong();
        EXPECT_EQ(from % entry.chunkSize, 0) << r.range.constData();
        for (qint64 c = from / entry.chunkSize; c * entry.chunkSize <= to && c < count; ++c)
            ++asked[int(c)];
    }
    for (int c = 0; c < count; ++c) {
        SCOPED_TRACE("chunk " + std::to_string(c));
        EXPECT_EQ(asked[c], held[c] ? 0 : 1);
    }
}
