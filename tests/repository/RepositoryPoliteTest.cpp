// Transfers that share the line: the process-wide rate cap across sources
// (against a real nginx), and the waits before a request is asked again.
#include "RepoTestKit.h"

#include "EventLoopWait.h"
#include "FetchProbe.h"
#include "NginxServer.h"

#include "repository/RepositoryPackageSource.h"
#include "repository/transport/TransferPolicy.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace repotest;
using ovrarepo::TransferPolicy;
using ovratest::NginxServer;

namespace {

TEST(RetryWait, BackoffIsSpreadByJitterAndRetryAfterIsHonouredUpToTheCap)
{
    const QDateTime now = QDateTime(QDate(2027, 1, 1), QTime(12, 0, 0), Qt::UTC);
    const struct {
        const char* what;
        int attempt;
        QByteArray retryAfter;
        double jitter;
        qint64 expected;
    } rows[] = {
        {"first backoff, least jitter", 1, {}, 0.0, 500},
        {"first backoff, middle", 1, {}, 0.5, 1000},
        {"first backoff, most jitter", 1, {}, 1.0, 1500},
        {"second backoff doubles", 2, {}, 0.5, 2000},
        {"third backoff reaches the cap", 3, {}, 1.0, 5000},
        {"Retry-After in seconds, not jittered", 1, "2", 1.0, 2000},
        {"Retry-After as a date", 1, "Fri, 01 Jan 2027 12:00:03 GMT", 0.0, 3000},
        {"Retry-After beyond the cap", 1, "3600", 0.0, 5000},
        {"Retry-After in the past", 1, "Fri, 01 Jan 2027 11:00:00 GMT", 0.5, 0},
        {"malformed Retry-After: backoff", 1, "soon", 0.5, 1000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(TransferPolicy::retryWaitMs(row.attempt, 1000, 5000, row.retryAfter, now, row.jitter), row.expected);
    }
    // The jitter drawn spreads waits over the range.
    double lowest = 1, highest = 0;
    for (int i = 0; i < 200; ++i) {
        const double j = TransferPolicy::randomJitter();
        lowest = qMin(lowest, j);
        highest = qMax(highest, j);
    }
    EXPECT_LT(lowest, 0.25);
    EXPECT_GT(highest, 0.75);
}

TEST(LeastRate, CountsBytesOverTheWindow)
{
    EXPECT_TRUE(TransferPolicy::tooSlow(300, 1000, 1024));
    EXPECT_FALSE(TransferPolicy::tooSlow(1024, 1000, 1024));
    EXPECT_FALSE(TransferPolicy::tooSlow(310, 300, 1024));
    EXPECT_TRUE(TransferPolicy::tooSlow(0, 30000, 1));
    EXPECT_FALSE(TransferPolicy::tooSlow(0, 30000, 0)); // no least rate
}

TEST(RateCap, IsSharedByEveryTransferOfTheProcess)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const Key key = makeKey(tmp.path());
    const QString www = tmp.path() + "/www";
    writeTree(tmp.path() + "/content/one", {{"a.bin", randomBytes(150000)}});
    writeTree(tmp.path() + "/content/two", {{"b.bin", randomBytes(150000)}});
    publish(tmp.path() + "/content", www + "/repo", key);
    NginxServer server;
    NginxServer::Options o;
    o.root = www;
    ASSERT_TRUE(server.start(o)) << server.errorString().toStdString();

    constexpr qint64 kCap = 200000;
    TransferPolicy::resetRateCap();
    // Two sources, as two hosts' components in one process would have.
    ovrarepo::RepositorySettings s = settingsFor(QUrl(server.url("/repo/")), key);
    s.maxBytesPerSecond = kCap;
    FetchProbe a, b;
    QElapsedTimer clock;
    clock.start();
    ovrarepo::RepositoryPackageSource first(tmp.path() + "/root1", s);
    first.fetch("one", a.progress(), a.done());
    // The second source once the first transfer runs: Qt's network set-up
    // thread of the first manager races with a second manager made at the
    // same moment (it then warns of a type conversion registered twice).
    ASSERT_TRUE(ovratest::waitUntil([&] { return a.progressCalls() > 0; }));
    ovrarepo::RepositoryPackageSource second(tmp.path() + "/root2", s);
    second.fetch("two", b.progress(), b.done());
    ASSERT_TRUE(a.wait(30000));
    ASSERT_TRUE(b.wait(30000));
    const qint64 elapsed = clock.elapsed();
    ASSERT_TRUE(a.ok()) << a.error().toStdString();
    ASSERT_TRUE(b.ok()) << b.error().toStdString();
    // Both archives and the indexes went through one bucket that starts
    // empty: together no faster than the cap. (With a bucket per source the
    // two transfers, overlapping, would end in about half the time.)
    const qint64 bytes = QFileInfo(www + "/repo/" + publishedEntry(www + "/repo", "one").file).size()
        + QFileInfo(www + "/repo/" + publishedEntry(www + "/repo", "two").file).size();
    EXPECT_GE(elapsed, bytes * 1000 / kCap * 9 / 10) << "the cap was not applied across sources";
    TransferPolicy::resetRateCap();
}

} // namespace
