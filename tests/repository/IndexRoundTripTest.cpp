// How the client asks for the index against a real nginx (its access log
// shows each request, its If-None-Match, status, bytes and end): the index
// and its signature at once, the answer after both; a new process
// revalidating the index the last one kept instead of fetching it whole,
// and never trusting what it kept without checking it again; an index that
// cannot be had for a while asked again like an archive.
#include "RepoTestKit.h"

#include "NginxServer.h"

#include "repository/RepositoryPackageSource.h"
#include "repository/store/PackageStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace repotest;
using ovratest::NginxServer;

namespace {

class IndexRoundTripTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        content_ = tmp_.path() + "/content";
        www_ = tmp_.path() + "/www";
        repo_ = www_ + "/repo";
        root_ = tmp_.path() + "/plugins";
        v1_ = {{"model.bin", randomBytes(50000)}, {"version.txt", "1"}};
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
    ovrarepo::RepositorySettings settings() const
    {
        ovrarepo::RepositorySettings s = settingsFor(QUrl(server_.url("/repo/")), key_);
        s.indexMaxAgeSeconds = 0;
        return s;
    }
    // A new source each time: what one process knows, the next does not.
    FetchOutcome fetchAsANewProcess(const ovrarepo::RepositorySettings& s)
    {
        ovrarepo::RepositoryPackageSource source(root_, s);
        return fetchAndWait(source, "pkg");
    }
    FetchOutcome fetchAsANewProcess() { return fetchAsANewProcess(settings()); }
    QVector<NginxServer::LoggedRequest> requestsFor(const QString& uri, int from = 0) const
    {
        QVector<NginxServer::LoggedRequest> out;
        const auto all = server_.requests();
        for (int i = from; i < all.size(); ++i) {
            if (all[i].uri == uri)
                out.append(all[i]);
        }
        return out;
    }
    QString keptIndexPath() const { return ovrarepo::PackageStore(root_).indexCachePath(QUrl(server_.url("/repo/"))); }
    qint64 fileSize(const char* name) const { return QFileInfo(repo_ + name).size(); }

    QTemporaryDir tmp_;
    NginxServer server_;
    Key key_;
    QString content_, www_, repo_, root_;
    Tree v1_;
};

TEST_F(IndexRoundTripTest, IndexAndSignatureAreAskedTogetherAndTheAnswerWaitsForBoth)
{
    publish(content_, repo_, key_);
    // nginx keeps to the rate from the first byte of the headers on (about
    // 300 bytes): the slowed file takes one to two seconds.
    {
        SCOPED_TRACE("a slow index");
        const qint64 size = fileSize("/index.json");
        serve(QStringLiteral("location = /repo/index.json { limit_rate %1; }").arg((size + 300) / 2));
        ASSERT_TRUE(fetchAsANewProcess().ok);
        const auto index = requestsFor("/repo/index.json");
        const auto signature = requestsFor("/repo/index.json.sig");
        ASSERT_EQ(index.size(), 1);
        ASSERT_EQ(signature.size(), 1);
        // One after the other, the signature would be asked after the index came.
        EXPECT_LT(signature[0].atMs + 500, index[0].atMs) << "signature " << signature[0].atMs << ", index " << index[0].atMs;
        EXPECT_EQ(readTree(root_ + "/pkg"), v1_);
    }
    {
        SCOPED_TRACE("an index that is not there and a slow signature");
        const qint64 size = fileSize("/index.json.sig");
        server_.stop();
        serve(QStringLiteral("location = /repo/index.json { return 404; }\n"
                             "location = /repo/index.json.sig { limit_rate %1; }")
                  .arg((size + 300) / 2));
        QDir(root_).removeRecursively();
        const int from = server_.requests().size();
        const FetchOutcome out = fetchAsANewProcess();
        const qint64 answeredAt = QDateTime::currentMSecsSinceEpoch();
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.error.contains("404")) << out.error.toStdString();
        // The signature was not broken off: no request of the fetch is
        // still on its way when it answers.
        const auto signature = requestsFor("/repo/index.json.sig", from);
        ASSERT_EQ(signature.size(), 1);
        EXPECT_EQ(signature[0].status, 200);
        EXPECT_GE(answeredAt + 100, signature[0].atMs);
        EXPECT_GE(signature[0].bytesSent, size);
    }
}

TEST_F(IndexRoundTripTest, ANewProcessRevalidatesTheKeptIndexAndFetchesItOnlyWhenChanged)
{
    publish(content_, repo_, key_);
    backdateIndex(repo_, 3600);
    serve();
    ASSERT_TRUE(fetchAsANewProcess().ok);
    ASSERT_TRUE(QFileInfo(keptIndexPath()).isFile());

    // Unchanged: both files 304, fewer bytes in all than the index, nothing else asked.
    int from = server_.requests().size();
    ASSERT_TRUE(fetchAsANewProcess().ok);
    const auto all = server_.requests().mid(from);
    ASSERT_EQ(all.size(), 2);
    qint64 sent = 0;
    for (const NginxServer::LoggedRequest& r : all) {
        SCOPED_TRACE(r.uri.toStdString());
        EXPECT_EQ(r.status, 304);
        EXPECT_FALSE(r.ifNoneMatch.isEmpty());
        sent += r.bytesSent;
    }
    EXPECT_LT(sent, fileSize("/index.json"));

    // Changed (another time, so another ETag): fetched whole and installed.
    const Tree v2 = {{"model.bin", randomBytes(50000)}, {"version.txt", "2"}};
    writeTree(content_ + "/pkg", v2);
    publish(content_, repo_, key_);
    backdateIndex(repo_, 1800);
    from = server_.requests().size();
    ASSERT_TRUE(fetchAsANewProcess().ok);
    auto index = requestsFor("/repo/index.json", from);
    ASSERT_EQ(index.size(), 1);
    EXPECT_FALSE(index[0].ifNoneMatch.isEmpty());
    EXPECT_EQ(index[0].status, 200);
    EXPECT_EQ(readTree(root_ + "/pkg"), v2);

    // Changed just now: an ETag of time and size may name the next version
    // of this second too, so none is kept, and the next process asks whole.
    const Tree v3 = {{"model.bin", randomBytes(50000)}, {"version.txt", "3"}};
    writeTree(content_ + "/pkg", v3);
    publish(content_, repo_, key_);
    ASSERT_TRUE(fetchAsANewProcess().ok);
    EXPECT_EQ(readTree(root_ + "/pkg"), v3);
    from = server_.requests().size();
    ASSERT_TRUE(fetchAsANewProcess().ok);
    index = requestsFor("/repo/index.json", from);
    ASSERT_EQ(index.size(), 1);
    EXPECT_TRUE(index[0].ifNoneMatch.isEmpty());
    EXPECT_EQ(index[0].status, 200);
}

TEST_F(IndexRoundTripTest, KeptIndexIsCheckedAgainAndAskedForWholeWhenItDoesNotPass)
{
    const quint64 serial = publish(content_, repo_, key_);
    backdateIndex(repo_, 3600);
    serve();
    const QString elsewhere = tmp_.path() + "/elsewhere";

    struct Row {
        const char* what;
        std::function<void()> spoil;
        bool conditional; // the kept ETags are still sent
        const char* refusal; // null: installs; else the index is refused for it (the installed copy is served)
    };
    const Row rows[] = {
        {"its index bytes changed",
         [this] {
             QFile f(keptIndexPath());
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             QByteArray all = f.readAll();
             const int at = all.indexOf("\"pkg\"");
             ASSERT_GT(at, 0);
             all[at + 1] = 'q';
             f.seek(0);
             f.write(all);
         },
         true, nullptr},
        {"a newer serial accepted since",
         [this, serial] { writeTree(ovrarepo::PackageStore(root_).serialDir(key_.publicRaw), {{QString::number(serial + 1), ""}}); },
         true, "older than serial"},
        {"not a kept index", [this] { writeTree(QFileInfo(keptIndexPath()).path(), {{QFileInfo(keptIndexPath()).fileName(), "garbage\n\n"}}); },
         false, nullptr},
        {"a symbolic link in its place",
         [this, elsewhere] {
             ASSERT_TRUE(QFile::rename(keptIndexPath(), elsewhere));
             ASSERT_TRUE(QFile::link(elsewhere, keptIndexPath()));
         },
         false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QDir(root_).removeRecursively();
        QFile::remove(elsewhere);
        ASSERT_TRUE(fetchAsANewProcess().ok);
        ASSERT_TRUE(QFileInfo(keptIndexPath()).isFile());
        row.spoil();
        const QByteArray elsewhereBefore = [&] {
            QFile f(elsewhere);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        const int from = server_.requests().size();
        const FetchOutcome out = fetchAsANewProcess();
        const auto index = requestsFor("/repo/index.json", from);
        if (row.conditional) {
            // 304 on what was kept, which fails its check: asked again whole.
            ASSERT_EQ(index.size(), 2);
            EXPECT_EQ(index[0].status, 304);
            EXPECT_TRUE(index[1].ifNoneMatch.isEmpty());
            EXPECT_EQ(index[1].status, 200);
            EXPECT_TRUE(requestsFor("/repo/index.json.sig", from).last().ifNoneMatch.isEmpty());
        } else {
            ASSERT_EQ(index.size(), 1);
            EXPECT_TRUE(index[0].ifNoneMatch.isEmpty());
        }
        EXPECT_TRUE(out.ok) << out.error.toStdString();
        EXPECT_EQ(readTree(root_ + "/pkg"), v1_);
        if (row.refusal == nullptr) {
            EXPECT_TRUE(out.error.isEmpty()) << out.error.toStdString();
        } else {
            EXPECT_TRUE(out.error.contains(row.refusal)) << out.error.toStdString();
        }
        // A link is replaced, never written through.
        EXPECT_FALSE(QFileInfo(keptIndexPath()).isSymLink());
        QFile f(elsewhere);
        EXPECT_EQ(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(), elsewhereBefore);
    }
}

TEST_F(IndexRoundTripTest, IndexOfAPlaceThatWasThereIsAskedAgainLikeAnArchiveAndOfOneThatNeverAnsweredNot)
{
    publish(content_, repo_, key_);
    serve();
    struct Row {
        const char* what;
        bool answeredBefore; // the same source fetched from the place before it went down
        int retries;
        int backAfterMs; // < 0: stays down
        const char* said; // in the answer's text; null: nothing to say
    };
    const Row rows[] = {
        {"restarted, back after 400 ms", true, 10, 400, nullptr},
        {"down for good, 2 retries", true, 2, -1, "gave up after 3 attempts over"},
        {"never answered: no wait", false, 10, -1, "127.0.0.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QDir(root_).removeRecursively();
        if (!server_.isRunning()) {
            NginxServer::Options o;
            o.root = www_;
            ASSERT_TRUE(server_.start(o)) << server_.errorString().toStdString();
        }
        ovrarepo::RepositorySettings s = settings();
        s.transferRetries = row.retries;
        s.connectTimeoutMs = 1000;
        ovrarepo::RepositoryPackageSource source(root_, s);
        if (row.answeredBefore) {
            ASSERT_TRUE(fetchAndWait(source, "pkg").ok);
        }
        server_.stop();
        if (row.backAfterMs >= 0) {
            QTimer::singleShot(row.backAfterMs, [this] {
                NginxServer::Options o;
                o.root = www_;
                ASSERT_TRUE(server_.start(o)) << server_.errorString().toStdString();
            });
        }
        const int from = server_.requests().size();
        const FetchOutcome out = fetchAndWait(source, "pkg");
        if (row.said == nullptr) {
            EXPECT_TRUE(out.ok && out.error.isEmpty()) << out.error.toStdString();
            EXPECT_FALSE(requestsFor("/repo/index.json", from).isEmpty());
        } else {
            // The installed copy is served with why the index could not be had.
            EXPECT_EQ(out.ok, row.answeredBefore) << out.error.toStdString();
            EXPECT_TRUE(out.error.contains(row.said)) << out.error.toStdString();
        }
        if (!row.answeredBefore) {
            EXPECT_FALSE(out.error.contains("attempts")) << out.error.toStdString();
        }
    }
}

} // namespace
