// How the repository client delivers over slow and faulty links: more
// connections than the network manager opens per host, faults ridden out
// inside one fetch, a drip judged over the whole transfer. Servers: the
// scripted server in the test process (pacing, drops) and nginx where a
// real server gives the fault (a restart on the same port).
#include "RepoTestKit.h"
#include "ScriptedHttpServer.h"

#include "EventLoopWait.h"

#include "repository/ConnectionSlots.h"
#include "repository/PackageStore.h"
#include "repository/RepositoryPackageSource.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace repotest;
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

} // namespace
