// The journal of outcomes: lines that read back as written, without
// credentials; a line a crash tore skipped and not glued to the next; the
// files bounded by one rotation while processes append together and are
// killed in the middle; and the outcome of fetches that stall or trickle
// (the scripted server), in the journal and as the package's last outcome.
#include "RepoTestKit.h"
#include "ScriptedHttpServer.h"

#include "EventLoopWait.h"
#include "QtMessageGuard.h"
#include "repository/RepositoryPackageSource.h"
#include "repository/fetch/EventJournal.h"
#include "repository/fetch/LastOutcomes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

namespace {

using ovrarepo::EventJournal;
using ovrarepo::Outcome;
using ovrarepo::OutcomeCategory;

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class EventJournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        root_ = tmp_.path() + "/root";
        ASSERT_TRUE(QDir().mkpath(root_ + "/.ovra"));
    }
    EventJournal::Event event(const QString& package) const
    {
        EventJournal::Event e;
        e.operation = "fetch";
        e.package = package;
        e.outcome = Outcome{OutcomeCategory::Installed, 0, QString()};
        return e;
    }

    QTemporaryDir tmp_;
    QString root_;
};

TEST_F(EventJournalTest, ALineReadsBackAsWrittenWithoutCredentials)
{
    EventJournal::Event e = event("pkg");
    e.fromVersion = "1.0";
    e.toVersion = "1.1";
    e.outcome = Outcome{OutcomeCategory::TransferStatus, 404, "https://user:s3cret@repo.example/pkg.tar.gz answered HTTP 404."};
    e.bytesFetched = 1234;
    e.bytesReused = 99;
    e.durationMs = 17;
    e.place = "https://user:s3cret@repo.example/pkg.tar.gz";
    ASSERT_TRUE(EventJournal::append(root_, e));
    const QByteArray bytes = readAll(EventJournal::path(root_));
    EXPECT_FALSE(bytes.contains("s3cret")) << bytes.toStdString();
    EXPECT_FALSE(bytes.contains("user")) << bytes.toStdString();
    const EventJournal::ReadResult read = EventJournal::read(root_);
    ASSERT_EQ(read.events.size(), 1);
    const EventJournal::Event& back = read.events.first();
    EXPECT_EQ(back.package, "pkg");
    EXPECT_EQ(back.fromVersion, "1.0");
    EXPECT_EQ(back.toVersion, "1.1");
    EXPECT_EQ(back.outcome.category, OutcomeCategory::TransferStatus);
    EXPECT_EQ(back.outcome.code, 404);
    EXPECT_EQ(back.outcome.message, "https://repo.example/pkg.tar.gz answered HTTP 404.");
    EXPECT_EQ(back.bytesFetched, 1234);
    EXPECT_EQ(back.bytesReused, 99);
    EXPECT_EQ(back.durationMs, 17);
    EXPECT_EQ(back.place, "https://repo.example/pkg.tar.gz");
    EXPECT_GT(back.pid, 0);
    EXPECT_TRUE(back.time.isValid());
}

TEST_F(EventJournalTest, ATornLastLineIsSkippedAndTheNextLineStandsAlone)
{
    const QByteArray torn = "{\"time\":\"2027-01-01T00:00:00.000Z\",\"operation\":\"fet";
    QFile f(EventJournal::path(root_));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(torn);
    f.close();
    ASSERT_TRUE(EventJournal::append(root_, event("after")));
    const EventJournal::ReadResult read = EventJournal::read(root_);
    EXPECT_EQ(read.skipped, 1);
    ASSERT_EQ(read.events.size(), 1);
    EXPECT_EQ(read.events.first().package, "after");
}

TEST_F(EventJournalTest, AJournalBelowASymlinkedStoreFolderIsNotWritten)
{
    const QString other = tmp_.path() + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(other + "/.ovra"));
    const QString linked = tmp_.path() + "/linked";
    ASSERT_TRUE(QDir().mkpath(linked));
    ASSERT_TRUE(QFile::link(other + "/.ovra", linked + "/.ovra"));
    ovratest::QtMessageGuard::Expected warning("ovra.repository", "was not journalled");
    EXPECT_FALSE(EventJournal::append(linked, event("pkg")));
    EXPECT_EQ(warning.seen(), 1);
    EXPECT_FALSE(QFileInfo::exists(EventJournal::path(other)));
}

// Two processes append as fast as they can; both are killed (SIGKILL) once
// the journal has rotated. Every line that is there parses (or is the one
// skipped), the files stay within their bound, and appending goes on.
TEST_F(EventJournalTest, StaysBoundedAndParsesAfterWritersAreKilled)
{
    std::vector<std::unique_ptr<QProcess>> writers;
    for (const char* tag : {"one", "two"}) {
        auto p = std::make_unique<QProcess>();
        p->start(OVRA_JOURNAL_CHILD, {root_, tag});
        ASSERT_TRUE(p->waitForStarted(10000));
        writers.push_back(std::move(p));
    }
    for (auto& p : writers) {
        ASSERT_TRUE(p->waitForReadyRead(20000)) << "the writer did not start";
    }
    // Bounded: the writers fill 1 MiB in well under a second.
    const bool rotated = ovratest::waitUntil([&] { return QFileInfo::exists(EventJournal::rotatedPath(root_)); }, 60000);
    for (auto& p : writers) {
        ::kill(static_cast<pid_t>(p->processId()), SIGKILL);
        ASSERT_TRUE(p->waitForFinished(10000));
    }
    ASSERT_TRUE(rotated);
    const qint64 lineBound = EventJournal::kMaxMessageChars + 1024;
    EXPECT_LE(QFileInfo(EventJournal::path(root_)).size(), EventJournal::kMaxBytes);
    EXPECT_LE(QFileInfo(EventJournal::rotatedPath(root_)).size(), EventJournal::kMaxBytes + lineBound);

    EventJournal::ReadResult read = EventJournal::read(root_);
    EXPECT_TRUE(read.error.isEmpty());
    EXPECT_LE(read.skipped, 2) << "only a line a kill tore may fail to parse";
    EXPECT_GT(read.events.size(), 100);
    for (const EventJournal::Event& e : read.events) {
        ASSERT_TRUE(e.package == "one" || e.package == "two") << e.package.toStdString();
        ASSERT_EQ(e.outcome.code, 503);
    }
    ASSERT_TRUE(EventJournal::append(root_, event("after")));
    read = EventJournal::read(root_);
    ASSERT_FALSE(read.events.isEmpty());
    EXPECT_EQ(read.events.last().package, "after");
}

// Transfers that stop or trickle end with their own category, in the
// journal and as the package's last outcome.
TEST_F(EventJournalTest, AStalledOrTricklingTransferIsJournalledWithItsCategory)
{
    const repotest::Key key = repotest::makeKey(tmp_.path());
    const QString content = tmp_.path() + "/content";
    const QString repo = tmp_.path() + "/repo";
    repotest::writeTree(content + "/pkg", {{"a.bin", repotest::randomBytes(64 * 1024)}});
    repotest::publish(content, repo, key);
    struct Row {
        const char* name;
        qint64 trickleAfter;
        int trickleIntervalMs;
        qint64 minBytesPerSecond;
        OutcomeCategory category;
    };
    const Row rows[] = {
        {"no data for the stall time", 100, 5000, 0, OutcomeCategory::TransferStall},
        {"slower than the least rate", 100, 20, 100000, OutcomeCategory::TransferTooSlow},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString root = tmp_.path() + "/root-" + QString::number(&row - rows);
        repotest::ScriptedHttpServer server;
        ASSERT_TRUE(server.listen([&](const repotest::ScriptedHttpServer::Request& q) {
            auto reply = repotest::ScriptedHttpServer::fileReply(repo, q);
            if (!q.path.contains("index.json")) {
                reply.trickleAfter = row.trickleAfter;
                reply.trickleIntervalMs = row.trickleIntervalMs;
            }
            return reply;
        }));
        ovrarepo::RepositorySettings s = repotest::settingsFor(QUrl(server.url("/")), key);
        s.stallTimeoutMs = 600;
        s.minBytesPerSecond = row.minBytesPerSecond;
        s.maxAttempts = 1;
        ovrarepo::RepositoryPackageSource source(root, s);
        const repotest::FetchOutcome out = repotest::fetchAndWait(source, "pkg");
        EXPECT_FALSE(out.ok);
        Outcome last;
        ASSERT_TRUE(ovrarepo::LastOutcomes::find("pkg", &last));
        EXPECT_EQ(last.category, row.category) << last.message.toStdString();
        const EventJournal::ReadResult read = EventJournal::read(root);
        ASSERT_FALSE(read.events.isEmpty());
        EXPECT_EQ(read.events.last().outcome.category, row.category);
        EXPECT_EQ(read.events.last().package, "pkg");
        EXPECT_GT(read.events.last().durationMs, 0);
    }
}

} // namespace

// A fetch still under way when its source closes (the host releasing the
// component, the application's teardown) is journalled as cancelled and
// kept as the package's last outcome; so is one asked of the closed source.
TEST_F(EventJournalTest, AFetchEndedByClosingItsSourceIsJournalledAsCancelled)
{
    const repotest::Key key = repotest::makeKey(tmp_.path());
    const QString content = tmp_.path() + "/content";
    const QString repo = tmp_.path() + "/repo";
    repotest::writeTree(content + "/pkg", {{"a.bin", repotest::randomBytes(64 * 1024)}});
    repotest::publish(content, repo, key);
    repotest::ScriptedHttpServer server;
    ASSERT_TRUE(server.listen([&](const repotest::ScriptedHttpServer::Request& q) {
        auto reply = repotest::ScriptedHttpServer::fileReply(repo, q);
        if (!q.path.contains("index.json")) {
            reply.trickleAfter = 1000; // the transfer is under way, and stays so
            reply.trickleIntervalMs = 60000;
        }
        return reply;
    }));
    struct Row {
        const char* name;
        bool deleteSource; // else closed as the application's teardown closes it, and asked once more
    };
    for (const Row& row : {Row{"the source deleted", true}, Row{"the source closed, then asked again", false}}) {
        SCOPED_TRACE(row.name);
        ovrarepo::LastOutcomes::clear();
        const QString root = tmp_.path() + "/root-" + QString::number(row.deleteSource);
        auto source = std::make_unique<ovrarepo::RepositoryPackageSource>(root, repotest::settingsFor(QUrl(server.url("/")), key));
        repotest::FetchProbe probe;
        source->fetch("pkg", probe.progress(), probe.done());
        ASSERT_TRUE(ovratest::waitUntil([&] { return probe.lastReceived() >= 1000; }))
            << "the archive's first bytes never came";
        if (row.deleteSource)
            source.reset();
        else
            source->closeNetwork();
        EXPECT_EQ(probe.doneCalls(), 1);
        EXPECT_FALSE(probe.ok());
        Outcome last;
        ASSERT_TRUE(ovrarepo::LastOutcomes::find("pkg", &last));
        EXPECT_EQ(last.category, OutcomeCategory::Cancelled) << last.message.toStdString();
        EXPECT_EQ(last.message, probe.error());
        EventJournal::ReadResult read = EventJournal::read(root);
        ASSERT_EQ(read.events.size(), 1);
        EXPECT_EQ(read.events.last().package, "pkg");
        EXPECT_EQ(read.events.last().outcome.category, OutcomeCategory::Cancelled);
        EXPECT_GE(read.events.last().bytesFetched, 1000);
        if (row.deleteSource)
            continue;
        repotest::FetchProbe later;
        source->fetch("pkg", later.progress(), later.done());
        EXPECT_EQ(later.doneCalls(), 1);
        EXPECT_FALSE(later.ok());
        read = EventJournal::read(root);
        ASSERT_EQ(read.events.size(), 2);
        EXPECT_EQ(read.events.last().outcome.category, OutcomeCategory::Cancelled);
        source.reset();
        ovratest::drainEvents();
        EXPECT_EQ(probe.doneCalls(), 1);
        EXPECT_EQ(later.doneCalls(), 1);
    }
}
