// A repository served from several places: two real nginx servers, the
// first failing in each way a mirror fails (503, a missing or damaged
// archive, a stale index), the second good. The load succeeds from the
// second, the failed place is asked last for a while, and a failure names
// every place.
#include "RepoTestKit.h"

#include "NginxServer.h"

#include "repository/transport/MirrorSet.h"
#include "repository/transport/MirrorWalk.h"
#include "repository/RepositoryPackageSource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace repotest;
using ovrarepo::MirrorSet;
using ovrarepo::MirrorWalk;
using ovrarepo::RepositoryError;
using ovrarepo::RepositoryResult;
using ovratest::NginxServer;

namespace {

class MirrorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        MirrorSet::forgetFailures();
        key_ = makeKey(tmp_.path());
        root_ = tmp_.path() + "/plugins";
        v1_ = {{"model.bin", randomBytes(200000)}, {"conf/run.json", "{}"}};
        writeTree(tmp_.path() + "/content/pkg", v1_);
        good_ = tmp_.path() + "/good";
        bad_ = tmp_.path() + "/bad";
        publish(tmp_.path() + "/content", good_ + "/repo", key_);
    }
    void TearDown() override { MirrorSet::forgetFailures(); }

    // The first place as a copy of the good one, then spoiled by `spoil`.
    void serve(const std::function<void()>& spoil, const QString& badLocations = QString())
    {
        QDir(bad_).removeRecursively();
        QDir().mkpath(bad_ + "/repo");
        for (const QString& f : QDir(good_ + "/repo").entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(good_ + "/repo/" + f, bad_ + "/repo/" + f));
        if (spoil)
            spoil();
        NginxServer::Options o;
        o.root = bad_;
        o.extraLocations = badLocations;
        ASSERT_TRUE(first_.start(o)) << first_.errorString().toStdString();
        o.root = good_;
        o.extraLocations.clear();
        ASSERT_TRUE(second_.start(o)) << second_.errorString().toStdString();
    }
    FetchOutcome fetch()
    {
        ovrarepo::RepositorySettings s = settingsFor(QUrl(first_.url("/repo/")), key_);
        s.mirrors = {QUrl(second_.url("/repo/"))};
        ovrarepo::RepositoryPackageSource source(root_, s);
        return fetchAndWait(source, "pkg");
    }
    QString archive() const { return publishedEntry(good_ + "/repo", "pkg").file; }
    int asked(const NginxServer& server, const QString& uri) const
    {
        int n = 0;
        for (const auto& r : server.requests())
            n += r.uri == uri ? 1 : 0;
        return n;
    }

    QTemporaryDir tmp_;
    Key key_;
    QString root_, good_, bad_;
    Tree v1_;
    NginxServer first_, second_;
};

TEST_F(MirrorTest, AFailingFirstPlaceFallsOverToTheNextAndIsAskedLastForAWhile)
{
    struct Row {
        const char* what;
        std::function<void()> spoil;
        QString locations;
        const char* failure; // what the first place is said to have done, in the message when both fail
    };
    const Row rows[] = {
        {"the first answers 503", nullptr, "location / { return 503; }", "HTTP 503"},
        {"the first has no archive", [&] { QFile::remove(bad_ + "/repo/" + archive()); }, QString(), "HTTP 404"},
        {"the first serves a damaged archive",
         [&] {
             QFile f(bad_ + "/repo/" + archive());
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             f.seek(f.size() / 2);
             f.write("damaged!");
         },
         QString(), "does not match its hash"},
        {"the first serves an index that does not verify",
         [&] { writeTree(bad_ + "/repo", {{"index.json.sig", "broken\n"}}); }, QString(), "not signed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MirrorSet::forgetFailures();
        QDir(root_).removeRecursively();
        serve(row.spoil, row.locations);
        FetchOutcome out = fetch();
        ASSERT_TRUE(out.ok) << out.error.toStdString();
        EXPECT_TRUE(out.error.isEmpty()) << out.error.toStdString();
        EXPECT_EQ(readTree(root_ + "/pkg"), v1_);
        EXPECT_GE(asked(second_, "/repo/" + archive()), 1);

        // The process remembers: the next fetch asks the second place first.
        const int firstBefore = first_.requests().size();
        QDir(root_).removeRecursively();
        out = fetch();
        ASSERT_TRUE(out.ok) << out.error.toStdString();
        EXPECT_EQ(first_.requests().size(), firstBefore) << "the failed place was asked first again";

        // Both places down: the failure names each and why.
        second_.stop();
        MirrorSet::forgetFailures();
        QDir(root_).removeRecursively();
        out = fetch();
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.error.contains("repository " + first_.url("/repo/"))) << out.error.toStdString();
        EXPECT_TRUE(out.error.contains("mirror " + second_.url("/repo/"))) << out.error.toStdString();
        first_.stop();
    }
}

TEST(MirrorOrder, RecentlyFailedPlacesGoLastOldestFailureFirst)
{
    MirrorSet::forgetFailures();
    const QUrl a("http://a.example/r"), b("http://b.example/r/"), c("http://c.example/r/");
    const MirrorSet set({a, b, c, QUrl("http://a.example/r/")});
    EXPECT_EQ(set.size(), 3); // a with and without its slash is one place
    EXPECT_EQ(set.ordered(), (QVector<QUrl>{QUrl("http://a.example/r/"), b, c}));
    MirrorSet::markFailed(b);
    MirrorSet::markFailed(a);
    EXPECT_EQ(set.ordered(), (QVector<QUrl>{c, b, QUrl("http://a.example/r/")}));
    MirrorSet::markGood(b);
    EXPECT_EQ(set.ordered(), (QVector<QUrl>{b, c, QUrl("http://a.example/r/")}));
    EXPECT_EQ(set.describe(a).toStdString(), "repository http://a.example/r/");
    EXPECT_EQ(set.describe(c).toStdString(), "mirror http://c.example/r/");
    MirrorSet::forgetFailures();
}

TEST(MirrorWalk, EachFailedPlaceIsRememberedAndNamedInTurn)
{
    MirrorSet::forgetFailures();
    const QUrl a("http://a.example/r/"), b("http://b.example/r/"), c("http://c.example/r/");
    const MirrorSet set({a, b, c});
    MirrorWalk walk(set);
    EXPECT_EQ(walk.base(), a);
    EXPECT_EQ(walk.file("index.json"), QUrl("http://a.example/r/index.json"));
    walk.fail(RepositoryResult::failure(RepositoryError::Unreachable, "down"));
    ASSERT_TRUE(walk.advance());
    EXPECT_EQ(walk.base(), b);
    walk.fail(RepositoryResult::failure(RepositoryError::HttpStatus, "HTTP 503"));
    ASSERT_TRUE(walk.advance());
    EXPECT_EQ(walk.base(), c);
    // Both failures are remembered by the process: a new walk asks c first.
    EXPECT_EQ(MirrorWalk(set).base(), c);

    // The last place's failure, whether kept by fail() or not, comes last,
    // with its own error.
    const RepositoryResult last = RepositoryResult::failure(RepositoryError::ChecksumMismatch, "bad bytes");
    const std::string all = "repository http://a.example/r/: down mirror http://b.example/r/: HTTP 503 "
                            "mirror http://c.example/r/: bad bytes";
    EXPECT_EQ(walk.outcome(last).message.toStdString(), all);
    EXPECT_EQ(walk.outcome(last).error, RepositoryError::ChecksumMismatch);
    EXPECT_FALSE(walk.hasNext());
    walk.fail(last);
    EXPECT_FALSE(walk.advance());
    EXPECT_EQ(walk.outcome(last).message.toStdString(), all);
    EXPECT_EQ(walk.failures().toStdString(), all);

    // Every place failed now, the oldest failure first; the one that serves
    // is forgotten as failed and comes first again.
    MirrorWalk again(set);
    EXPECT_EQ(again.base(), a);
    ASSERT_TRUE(again.advance());
    again.succeeded();
    EXPECT_EQ(MirrorWalk(set).base(), b);
    MirrorSet::forgetFailures();
}

TEST(MirrorWalk, ASinglePlaceIsNeitherRememberedNorNamed)
{
    MirrorSet::forgetFailures();
    const QUrl a("http://a.example/r/");
    const MirrorSet set({a});
    MirrorWalk walk(set);
    const RepositoryResult why = RepositoryResult::failure(RepositoryError::Unreachable, "down");
    walk.fail(why);
    EXPECT_FALSE(walk.advance());
    EXPECT_EQ(walk.outcome(why).message.toStdString(), "down");
    EXPECT_TRUE(walk.failures().isEmpty());
    // Nothing was marked: with a second place, a still comes first.
    EXPECT_EQ(MirrorWalk(MirrorSet({a, QUrl("http://b.example/r/")})).base(), a);
    // A walk of no place tells what it is given.
    EXPECT_EQ(MirrorWalk().outcome(why).message.toStdString(), "down");
}

} // namespace
