// The fault matrix of the repository client: one case per fault a real
// deployment meets, each run on an empty plug-in root and on one where the
// previous version is installed. After each, exactly one answer came, and
// the root is as it was (no staging folder, no partial file unless the
// transfer was interrupted and is meant to resume, the installed version
// and its record untouched) or holds the documented outcome.
//
// Servers: nginx (tests/support/NginxServer) where a real server can give
// the fault, the scripted server (ScriptedHttpServer) where only a broken
// one would; second processes run repository_fetch_child.
#include "FetchChildProcess.h"
#include "RepoTestKit.h"
#include "ScriptedHttpServer.h"
#include "SmallDisk.h"

#include "EventLoopWait.h"
#include "NginxServer.h"

#include "repository/store/InstallStepHook.h"
#include "repository/store/PackageStore.h"
#include "repository/RepositoryPackageSource.h"
#include "repository/core/Sha256.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace repotest;
using ovratest::NginxServer;
using ovrarepo::RepositoryPackageSource;
using ovrarepo::RepositorySettings;

namespace {

// Chooses the root that startAs() prepares. expectAnswer() reads it as well, because one fault can
// be a plain failure on an empty root and a served copy with a warning on a root that has a
// version installed.
enum class Start { Fresh, Installed };

const char* nameOf(Start s) { return s == Start::Fresh ? "empty root" : "previous version installed"; }

constexpr Start kStarts[] = {Start::Fresh, Start::Installed};

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        content_ = tmp_.path() + "/content";
        www_ = tmp_.path() + "/www";
        repo_ = www_ + "/repo";
        v1Repo_ = tmp_.path() + "/repo-v1";
        root_ = tmp_.path() + "/plugins";
        outside_ = tmp_.path() + "/outside";
        // A marker beside the plug-in root. Archive entries that climb out aim at this folder, and
        // the test of unsafe entries compares it afterwards, so a changed, added or missing file
        // shows.
        writeTree(outside_, {{"target", "secret"}});
        // The versions differ in each way that matters to a swap: model.bin and version.txt
        // change, old-only.txt exists only in v1 and conf/new.json only in v2. A root that mixes
        // the two therefore equals neither tree.
        v1_ = {{"model.bin", randomBytes(100000)}, {"version.txt", "1"}, {"old-only.txt", "old"}};
        v2_ = {{"model.bin", randomBytes(300000)}, {"version.txt", "2"}, {"conf/new.json", "{}"}};
        writeTree(content_ + "/pkg", v1_);
        publish(content_, v1Repo_, key_);
        // The folder is emptied between the two publications; otherwise old-only.txt would still
        // lie there and be packed into v2 too.
        QDir(content_).removeRecursively();
        writeTree(content_ + "/pkg", v2_);
        publish(content_, repo_, key_);
        v2Entry_ = publishedEntry(repo_, "pkg");
        QFile archive(repo_ + '/' + v2Entry_.file);
        ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
        // The true archive bytes are kept so that tests can store them under a false index entry,
        // cut them, or plant a part of them as an interrupted download. The size check ties them
        // to the entry that describes them.
        v2Archive_ = archive.readAll();
        ASSERT_EQ(v2Archive_.size(), v2Entry_.size);
    }

    // An empty root, or one where v1 is installed (from a file:// repository).
    void startAs(Start start)
    {
        // The whole root goes, with records, partial downloads and locks, so that nothing one pass
        // leaves can change the result of the next. Whatever a test plants in the root must
        // therefore be written after this call.
        QDir(root_).removeRecursively();
        if (start == Start::Fresh)
            return;
        RepositoryPackageSource src(root_, settingsFor(QUrl::fromLocalFile(v1Repo_), key_));
        const FetchOutcome out = fetchAndWait(src, "pkg");
        ASSERT_TRUE(out.ok) << out.error.toStdString();
        ASSERT_EQ(readTree(root_ + "/pkg"), v1_);
    }

    // Runs one fetch with a source made for it alone. A second call thus starts with a new source
    // and has to find an earlier partial file, record or installed version on the disk. `tweak`
    // runs last, so its values replace those of settingsFor().
    FetchOutcome fetchFrom(const QUrl& url, const std::function<void(RepositorySettings&)>& tweak = {})
    {
        RepositorySettings s = settingsFor(url, key_);
        if (tweak)
            tweak(s);
        RepositoryPackageSource src(root_, s);
        return fetchAndWait(src, "pkg");
    }

    // With an installed copy, a fault that leaves the index unusable or the
    // transfer interrupted serves that copy; anything else is one failure
    // with its reason.
    void expectAnswer(const FetchOutcome& out, Start start, bool servesInstalled, const char* reason)
    {
        // `reason` is looked for in both branches, since a served copy comes back with ok set and
        // the error text filled in as a warning. Example: index.json answering 503 gives ok with
        // "HTTP 503" in the text when v1 is installed, and a failure with the same text on an
        // empty root.
        if (start == Start::Installed && servesInstalled) {
            EXPECT_TRUE(out.ok) << "the installed copy should have been served: " << out.error.toStdString();
            // ... and the caller is told why the repository was not used.
            EXPECT_TRUE(out.error.contains(QLatin1String(reason), Qt::CaseInsensitive))
                << "expected the warning to say \"" << reason << "\": " << out.error.toStdString();
        } else {
            EXPECT_FALSE(out.ok);
            EXPECT_TRUE(out.error.contains(QLatin1String(reason), Qt::CaseInsensitive))
                << "expected \"" << reason << "\" in: " << out.error.toStdString();
        }
    }

    // Two checks that complete each other: differences() covers the packages and their records,
    // leftovers() the bookkeeping folders that rootState() leaves out. `before` must be taken
    // after startAs() and before the fetch. `partialAllowed` lets a partial download stay, but
    // still no staging or pending record.
    void expectUnchanged(const RootState& before, bool partialAllowed = false)
    {
        EXPECT_EQ(differences(before, rootState(root_)), QStringList());
        // installedPackages() reads the root as it is now, so a stray new folder would count as a
        // package here. The comparison above is what catches such a folder.
        EXPECT_EQ(leftovers(root_, installedPackages(), partialAllowed), QStringList());
    }

    // Tree equality also proves that old-only.txt is gone, so the new version replaced the old one
    // and was not laid over it. The record must name the same archive, and since no partial is
    // allowed here, the finished download must have been removed.
    void expectV2Installed()
    {
        EXPECT_EQ(readTree(root_ + "/pkg"), v2_);
        QString version, sha;
        EXPECT_TRUE(ovrarepo::PackageStore(root_).readRecord("pkg", &version, &sha));
        EXPECT_EQ(version, v2Entry_.version);
        EXPECT_EQ(sha, v2Entry_.sha256);
        EXPECT_EQ(leftovers(root_, {"pkg"}), QStringList());
    }

    // QDir::Hidden is needed to see folders whose names begin with a dot, so that a hidden stray
    // is listed as well; ".ovra" then comes back too and is taken out by name. A root that does
    // not exist gives an empty list.
    QStringList installedPackages() const
    {
        QStringList out = QDir(root_).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        out.removeAll(QStringLiteral(".ovra"));
        return out;
    }

    // A repository folder below www_ whose signed index names `entry`, the
    // archive stored as `bytes`.
    QString makeRepo(const QString& name, const ::repotest::Entry& entry, const QByteArray& bytes)
    {
        const QString dir = www_ + '/' + name;
        writeTree(dir, {{entry.file, bytes}});
        // The entry goes into the index as given and is not derived from `bytes`. That lets a test
        // publish a validly signed index that says something untrue about its archive, so that the
        // signature is not what stops the fetch.
        writeIndex(dir, 10, {{"pkg", entry}}, key_);
        return dir;
    }

    // The file name carries the archive's SHA-256, so a partial download belongs to one exact
    // archive. A test that plants a partial file must use this name for the client to resume it.
    QString partialPath() const { return root_ + "/.ovra/partial/pkg." + v2Entry_.sha256 + ".part"; }

    // Declared first and therefore destroyed last: the other members hold paths below this folder
    // or plain data.
    QTemporaryDir tmp_;
    Key key_;
    QString content_;
    QString www_;
    QString repo_;
    QString v1Repo_;
    QString root_;
    QString outside_;
    Tree v1_;
    Tree v2_;
    ::repotest::Entry v2Entry_;
    QByteArray v2Archive_;
};

// Gaps between consecutive requests, ms.
template <typename R>
QVector<qint64> gapsOf(const QVector<R>& requests)
{
    // n requests give n - 1 gaps, and none or one give an empty list. Requests at 0, 60 and 170 ms
    // give 60 and 110, so gap i is the wait before attempt i + 2.
    QVector<qint64> out;
    for (int i = 1; i < requests.size(); ++i)
        out.append(requests[i].atMs - requests[i - 1].atMs);
    return out;
}

// Counts attempts from the server's side. nginx answers one address with an error, and the entries
// its log gained during the fetch, filtered by that address, are the attempts. `waits` holds one
// number per repeat, so {25, 50} stands for three requests and an empty list for a single one.
TEST_F(FaultTest, TemporaryServerErrorsAreAskedAgainABoundedNumberOfTimesThenFail)
{
    ::repotest::Entry missing = v2Entry_;
    // The index names an archive that is not there: makeRepo() stores an empty file, which is
    // removed again while the signed index stays. nginx then gives its own 404, with no special
    // location needed.
    missing.file = "pkg-missing.tar.gz";
    makeRepo("missing", missing, "");
    QFile::remove(www_ + "/missing/pkg-missing.tar.gz");
    const QString archive = "/repo/" + v2Entry_.file;

    struct Row {
        const char* what;
        QString locations;
        QString repoPath;
        QString uri;            // the failing file
        QVector<int> waits;     // the least waits the client must make between attempts (backoff is jittered down to half)
        int maxGapMs;           // a gap longer than this means the cap was not applied
        int capMs;
        int maxAttempts;
        bool servesInstalled;
        const char* reason;
    };
    // An exact-match location ("=") takes precedence in nginx over prefix locations, so just the
    // archive fails while the index and its signature are still served. The "always" in the rows
    // is needed because nginx otherwise leaves add_header out of error answers.
    const QString errorFor = "location = " + archive + " { %1 }";
    const Row rows[] = {
        {"archive 500: three attempts, backoff 50 then 100 ms with jitter", errorFor.arg("return 500;"), "/repo/", archive, {25, 50}, 5000, 300, 3,
         false, "HTTP 500"},
        {"archive 503 with Retry-After 1 s under the cap: honoured", errorFor.arg("add_header Retry-After 1 always; return 503;"),
         "/repo/", archive, {1000}, 10000, 5000, 2, false, "HTTP 503"},
        {"archive 429 with Retry-After 3600 s: capped at 300 ms", errorFor.arg("add_header Retry-After 3600 always; return 429;"),
         "/repo/", archive, {300, 300}, 3000, 300, 3, false, "HTTP 429"},
        {"index.json 503", "location = /repo/index.json { return 503; }", "/repo/", "/repo/index.json", {25, 50}, 5000, 300, 3, true,
         "HTTP 503"},
        {"index.json.sig 500", "location = /repo/index.json.sig { return 500; }", "/repo/", "/repo/index.json.sig", {25, 50}, 5000,
         300, 3, true, "HTTP 500"},
        {"archive 404 is not asked again", QString(), "/missing/", "/missing/pkg-missing.tar.gz", {}, 0, 300, 3, false, "HTTP 404"},
    };
    NginxServer server;
    for (const Row& row : rows) {
        for (Start start : kStarts) {
            SCOPED_TRACE(std::string(row.what) + ", " + nameOf(start));
            startAs(start);
            NginxServer::Options o;
            o.root = www_;
            o.extraLocations = row.locations;
            ASSERT_TRUE(server.start(o)) << server.errorString().toStdString();
            // Read after start() and just before the fetch, so that entries from earlier passes
            // are not counted as attempts of this one.
            const int logged = server.requests().size();
            const RootState before = rootState(root_);
            const FetchOutcome out = fetchFrom(QUrl(server.url(row.repoPath)), [&](RepositorySettings& s) {
                s.retryAfterCapMs = row.capMs;
                s.maxAttempts = row.maxAttempts;
            });
            expectAnswer(out, start, row.servesInstalled, row.reason);
            // The number of attempts is expected only in a failure that was repeated. A served
            // copy is left out, and so is the 404 row, whose empty `waits` means there was nothing
            // to count. Two waits must read as "3 attempts".
            if (!out.ok && row.waits.size() > 0) {
                EXPECT_TRUE(out.error.contains(QStringLiteral("%1 attempts").arg(row.waits.size() + 1))) << out.error.toStdString();
            }
            QVector<NginxServer::LoggedRequest> asked;
            const auto all = server.requests();
            for (int i = logged; i < all.size(); ++i) {
                if (all[i].uri == row.uri)
                    asked.append(all[i]);
            }
            // Fatal on purpose: the loop below indexes row.waits by gap, which stays in range only
            // when the two counts agree. For the 404 row it demands exactly one request.
            ASSERT_EQ(asked.size(), row.waits.size() + 1);
            const QVector<qint64> gaps = gapsOf(asked);
            // The lower bound uses integer arithmetic: a wait of 25 ms allows 25 * 9 / 10 - 5 = 17
            // ms, and one of 1000 ms allows 895. The upper bound is far looser, yet well below the
            // 3600 s that the 429 row's Retry-After asks for.
            for (int i = 0; i < gaps.size(); ++i) {
                // Timers may fire a few percent early; nginx logs in ms.
                EXPECT_GE(gaps[i], row.waits[i] * 9 / 10 - 5) << "attempt " << i + 2 << " came too soon";
                EXPECT_LT(gaps[i], row.maxGapMs) << "attempt " << i + 2 << " waited beyond the cap";
            }
            expectUnchanged(before);
        }
    }
}

// Each listed file fails once and then answers normally, and the fetch must install within the
// same call. This needs the scripted server, whose handler can count its answers and change its
// mind between two requests.
TEST_F(FaultTest, ServerThatRecoversOnTheNextAttemptIsUsed)
{
    ScriptedHttpServer server;
    const QByteArray archive = "/repo/" + v2Entry_.file.toUtf8();
    struct Row {
        const char* what;
        QByteArray path;
        ScriptedHttpServer::Reply firstAnswer;
        int minGapMs; // the first backoff (50 ms) less its jitter
    };
    // The first backoff is 50 ms and jitter may halve it to 25; 22 leaves 3 ms for a timer that
    // fires early. With Retry-After 0 the client may ask again at once, so no least gap is
    // demanded.
    const Row rows[] = {
        {"archive 503 once", archive, ScriptedHttpServer::statusReply(503), 22},
        {"archive 429 once, Retry-After 0", archive, ScriptedHttpServer::statusReply(429, {{"Retry-After", "0"}}), 0},
        {"index.json 503 once", "/repo/index.json", ScriptedHttpServer::statusReply(503), 22},
        {"index.json.sig 500 once", "/repo/index.json.sig", ScriptedHttpServer::statusReply(500), 22},
    };
    ASSERT_TRUE(server.listen({}));
    for (const Row& row : rows) {
        for (Start start : kStarts) {
            SCOPED_TRACE(std::string(row.what) + ", " + nameOf(start));
            startAs(start);
            int failuresLeft = 1;
            server.setHandler([&](const ScriptedHttpServer::Request& r) {
                if (r.path == row.path && failuresLeft > 0) {
                    --failuresLeft;
                    return row.firstAnswer;
                }
                return ScriptedHttpServer::fileReply(www_, r);
            });
            const int before = server.requestsFor(row.path).size();
            const FetchOutcome out = fetchFrom(QUrl(server.url("/repo/")));
            ASSERT_TRUE(out.ok) << out.error.toStdString();
            // The server's log runs on over all passes; mid(before) keeps the requests of this
            // fetch. Exactly two are allowed: the one that failed and the one that was served.
            const QVector<ScriptedHttpServer::Request> asked = server.requestsFor(row.path).mid(before);
            ASSERT_EQ(asked.size(), 2);
            EXPECT_GE(asked[1].atMs - asked[0].atMs, row.minGapMs);
            expectV2Installed();
        }
    }
}

// Spoils one file's answer and checks three things: the failure and its reason, how much the
// client read before it gave up, and, where the received part is usable, that the next fetch
// continues from it. An answer that proves wrong in itself, such as one longer than the index
// allows, must leave no partial file.
TEST_F(FaultTest, BrokenTransfersFailOnceAndKeepOnlyWhatCanBeResumed)
{
    using Reply = ScriptedHttpServer::Reply;
    const QByteArray archive = "/repo/" + v2Entry_.file.toUtf8();
    const qint64 size = v2Entry_.size;
    struct Row {
        const char* what;
        QByteArray path;
        std::function<void(Reply*)> spoil; // applied to the normal answer
        int stallTimeoutMs;
        bool resumable;       // the partial file stays and the next fetch resumes it
        bool servesInstalled;
        const char* reason;
        // For index.json the client's own limit is 16 MiB, the 16777216 of the expected message.
        // The bound adds 64 MiB, since bytes the server has already handed to the connection count
        // although the client never reads them.
        qint64 readLimit;     // the most the client may read of the endless body, or -1
    };
    // The two trickle rows separate two rules. With a stall timeout of 300 ms, a pause of 1000 ms
    // is silence and gives "No data". A pause of 50 ms never reaches the timeout, but a byte each
    // time is about 20 bytes/s, so the least rate of 1024 bytes/s ends the transfer instead.
    const Row rows[] = {
        {"connection dropped mid-body", archive, [&](Reply* r) { r->dropAfter = size / 2; }, 5000, true, true, "ended after", -1},
        {"slow trickle: the stall timeout", archive,
         [](Reply* r) {
             // 20000 bytes are more than one chunk of 16384, so the partial file holds at least
             // something worth resuming when the link goes slow.
             r->trickleAfter = 20000;
             r->trickleIntervalMs = 1000;
         },
         300, true, true, "No data", -1},
        {"trickle of a byte every 50 ms: below the least rate", archive,
         [](Reply* r) {
             r->trickleAfter = 20000;
             r->trickleIntervalMs = 50;
         },
         300, true, true, "slower than the least rate of 1024 bytes/s", -1},
        {"endless body without a length", archive,
         [](Reply* r) {
             // Without a declared length there is nothing to refuse at the headers; the client has
             // to count what arrives and stop when it exceeds the size in the index.
             r->contentLength = -1;
             r->endless = true;
         },
         5000, false, false, "larger than", size + (64 << 20)},
        {"endless chunked body", archive,
         [](Reply* r) {
             r->chunked = true;
             r->endless = true;
         },
         5000, false, false, "larger than", size + (64 << 20)},
        {"declared length larger than the index", archive,
         [&](Reply* r) {
             // Here the answer is longer than the index says and its length is known, so the
             // refusal speaks of what the server sends and not of what was received.
             r->body += QByteArray(1000, 'x');
         },
         5000, false, false, "The server sends", -1},
        {"503 with an endless body: asked again, each attempt ends in the stall timeout", archive,
         [](Reply* r) {
             r->status = 503;
             r->contentLength = -1;
             r->endless = true;
         },
         300, false, false, "HTTP 503", 64 << 20},
        {"endless index.json", "/repo/index.json",
         [](Reply* r) {
             r->contentLength = -1;
             r->endless = true;
         },
         5000, false, true, "larger than 16777216", (16 << 20) + (64 << 20)},
        {"endless index.json.sig", "/repo/index.json.sig",
         [](Reply* r) {
             r->chunked = true;
             r->endless = true;
         },
         5000, false, true, "larger than 4096", 64 << 20},
    };
    ScriptedHttpServer server;
    ASSERT_TRUE(server.listen({}));
    for (const Row& row : rows) {
        for (Start start : kStarts) {
            SCOPED_TRACE(std::string(row.what) + ", " + nameOf(start));
            startAs(start);
            server.setHandler([&](const ScriptedHttpServer::Request& r) {
                Reply reply = ScriptedHttpServer::fileReply(www_, r);
                if (r.path == row.path)
                    row.spoil(&reply);
                return reply;
            });
            // Marks where this pass begins in a log shared by all passes, so that the search below
            // cannot pick up an earlier request for the same file.
            const int first = server.requests().size();
            const RootState before = rootState(root_);
            // Not asked again inside the fetch: what a fault that outlasts
            // the retries leaves (RepositoryDeliveryTest rides them out).
            const FetchOutcome out = fetchFrom(QUrl(server.url("/repo/")), [&](RepositorySettings& s) {
                s.stallTimeoutMs = row.stallTimeoutMs;
                s.transferRetries = 0;
            });
            expectAnswer(out, start, row.servesInstalled, row.reason);
            expectUnchanged(before, row.resumable);
            if (row.readLimit >= 0) {
                // Ends up as the last request for the file. In the 503 row the file is asked for
                // several times, and the final attempt is the one measured.
                int index = -1;
                for (int i = first; i < server.requests().size(); ++i) {
                    if (server.requests()[i].path == row.path)
                        index = i;
                }
                ASSERT_GE(index, 0);
                // The server learns that the client closed the connection only while the event
                // loop runs, so the test waits for that. Reading the byte count before then could
                // catch a transfer that is still going on.
                ASSERT_TRUE(ovratest::waitUntil([&] { return server.clientLeftEarly(index); }, 5000))
                    << "the client kept reading the endless body";
                EXPECT_LT(server.bodyBytesSent(index), row.readLimit);
            }
            if (!row.resumable)
                continue;
            const QStringList partials = partialFiles(root_);
            ASSERT_EQ(partials.size(), 1);
            // The partial file must be a true part: not empty, or there would be nothing to
            // resume, and not complete, or the next fetch would have no request to make.
            const qint64 kept = QFileInfo(partialPath()).size();
            EXPECT_GT(kept, 0);
            EXPECT_LT(kept, size);
            // The server is well again: the next fetch asks for the rest only.
            server.setHandler([&](const ScriptedHttpServer::Request& r) { return ScriptedHttpServer::fileReply(www_, r); });
            const FetchOutcome again = fetchFrom(QUrl(server.url("/repo/")));
            ASSERT_TRUE(again.ok) << again.error.toStdString();
            const auto asked = server.requestsFor(archive);
            ASSERT_FALSE(asked.isEmpty());
            // From the first chunk the partial file does not hold whole.
            const qint64 from = kept / v2Entry_.chunkSize * v2Entry_.chunkSize;
            EXPECT_EQ(asked.last().range, "bytes=" + QByteArray::number(from) + '-' + QByteArray::number(size - 1));
            expectV2Installed();
        }
    }
}

// Plants the first half of the true archive as a partial file and lets the server mishandle the
// Range request that follows. Whatever the server answers, the outcome must be the complete
// package or a failure that leaves nothing behind, never a file joined from parts that do not fit.
TEST_F(FaultTest, ResumeTheServerDoesNotHonourGetsTheWholeFileOrFailsCleanly)
{
    using Reply = ScriptedHttpServer::Reply;
    const QByteArray archive = "/repo/" + v2Entry_.file.toUtf8();
    // Half the archive normally ends inside a chunk. For an archive of 300000 bytes, half is
    // 150000, which holds 9 whole chunks of 16384, and the resume must ask for
    // bytes=147456-299999.
    const qint64 half = v2Entry_.size / 2;
    // The resume asks from the first chunk not held whole, to the end.
    const QByteArray resume = "bytes=" + QByteArray::number(half / v2Entry_.chunkSize * v2Entry_.chunkSize) + '-'
        + QByteArray::number(v2Entry_.size - 1);
    struct Row {
        const char* what;
        std::function<Reply(const ScriptedHttpServer::Request&)> answer; // for the archive
        // An empty entry stands for a request without a Range header, that is, for the whole file.
        // The list is compared as a whole, so an additional request fails the test as much as a
        // missing one.
        QVector<QByteArray> ranges; // the Range headers of the archive requests, in order
        bool ok;
    };
    const auto file = [this](const ScriptedHttpServer::Request& r) { return ScriptedHttpServer::fileReply(www_, r); };
    // A 200 already carries the whole file, so one request is enough. After a 416 or a range that
    // was not asked for, the client has to ask a second time without Range. In the last row that
    // request is refused as well, and the fetch fails.
    const Row rows[] = {
        {"200 to the resume: the whole file replaces the partial one",
         [&](const ScriptedHttpServer::Request& r) {
             // The server's file answer depends on the Range header, so asking it with a copy
             // whose range is cleared gives the answer of a server that ignores ranges.
             ScriptedHttpServer::Request whole = r;
             whole.range.clear();
             return file(whole);
         },
         {resume}, true},
        {"416 to the resume",
         [&](const ScriptedHttpServer::Request& r) { return r.range.isEmpty() ? file(r) : ScriptedHttpServer::statusReply(416); },
         {resume, ""}, true},
        {"206 with another range than asked",
         [&](const ScriptedHttpServer::Request& r) {
             Reply reply = file(r);
             if (!r.range.isEmpty()) {
                 // Header and body are replaced together: Content-Range and content agree with
                 // each other and differ only from what was asked. The client can therefore notice
                 // the mismatch only by comparing the header with its own request.
                 reply.headers.clear();
                 reply.headers.append(qMakePair(QByteArray("Content-Range"),
                                                "bytes 0-" + QByteArray::number(half - 1) + '/' + QByteArray::number(v2Entry_.size)));
                 reply.body = v2Archive_.left(static_cast<int>(half));
             }
             return reply;
         },
         {resume, ""}, true},
        {"416 to everything", [](const ScriptedHttpServer::Request&) { return ScriptedHttpServer::statusReply(416); },
         {resume, ""}, false},
    };
    ScriptedHttpServer server;
    ASSERT_TRUE(server.listen({}));
    for (const Row& row : rows) {
        for (Start start : kStarts) {
            SCOPED_TRACE(std::string(row.what) + ", " + nameOf(start));
            startAs(start);
            // Written after startAs(), which removes the whole root. The planted bytes are a
            // correct beginning of the archive, so the server's answer is the only thing wrong
            // here.
            writeTree(root_ + "/.ovra/partial", {{QFileInfo(partialPath()).fileName(), v2Archive_.left(static_cast<int>(half))}});
            server.setHandler([&](const ScriptedHttpServer::Request& r) { return r.path == archive ? row.answer(r) : file(r); });
            const int before = server.requestsFor(archive).size();
            // rootState() leaves partial downloads out, so the planted file is not part of this
            // state. In the failing row it is the leftovers() check inside expectUnchanged() that
            // demands its removal.
            RootState expected = rootState(root_);
            const FetchOutcome out = fetchFrom(QUrl(server.url("/repo/")));
            EXPECT_EQ(out.ok, row.ok) << out.error.toStdString();
            QVector<QByteArray> ranges;
            for (const auto& r : server.requestsFor(archive).mid(before))
                ranges.append(r.range);
            EXPECT_EQ(ranges, row.ranges);
            if (row.ok) {
                expectV2Installed();
            } else {
                EXPECT_TRUE(out.error.contains("416")) << out.error.toStdString();
                expectUnchanged(expected); // the partial that could not be resumed is gone too
            }
        }
    }
}

// Three archives that arrive without any transfer error and must still be rejected, each by a
// different check: the hash, the size, and the unpacking itself. An installed version does not
// soften the answer here; the fetch fails and leaves that version as it is.
TEST_F(FaultTest, ArchivesThatFailVerificationChangeNothing)
{
    ::repotest::Entry badHash = v2Entry_, badSize = v2Entry_, truncated = v2Entry_;
    // A format-1 entry: its one chunk is the whole archive, checked by the
    // SHA-256 the index names.
    badHash.sha256 = QString(64, 'a');
    // With no chunk size and no chunk hashes the entry is written in format 1. Otherwise the
    // correct chunk hashes would accept each chunk, and the row would not test an archive judged
    // by its SHA-256 alone.
    badHash.chunkSize = 0;
    badHash.chunks.clear();
    badHash.unpackedSize = -1;
    makeRepo("bad-hash", badHash, v2Archive_);
    // A format-1 entry: a wrong size in format 2 would also break the chunk count.
    badSize.size = v2Entry_.size + 100;
    badSize.chunkSize = 0;
    badSize.chunks.clear();
    makeRepo("bad-size", badSize, v2Archive_);
    // Size, SHA-256 and chunk hashes are all computed from the cut bytes, so each check against
    // the index passes. Only the unpacker can find out that the archive ends too early.
    const QByteArray cut = v2Archive_.left(v2Archive_.size() / 2);
    truncated.size = cut.size();
    truncated.sha256 = ovrarepo::Sha256::hexOf(cut);
    truncated.chunks.clear();
    // The last chunk may be shorter, because mid() stops at the end of the data. A cut of 150000
    // bytes gives nine chunks of 16384 and a tenth of 2544.
    for (qint64 at = 0; at < cut.size(); at += truncated.chunkSize) {
        ovrarepo::Sha256 h;
        h.add(cut.mid(static_cast<int>(at), static_cast<int>(truncated.chunkSize)));
        truncated.chunks.append(h.finish());
    }
    makeRepo("truncated", truncated, cut);
    struct Row {
        const char* what;
        QString repoPath;
        const char* reason;
    };
    const Row rows[] = {
        {"checksum mismatch, an index without chunk hashes", "/bad-hash/", "SHA-256"},
        {"size differs from the index", "/bad-size/", "the index says"},
        {"truncated archive whose hash matches the index", "/truncated/", "damaged"},
    };
    NginxServer server;
    NginxServer::Options o;
    o.root = www_;
    ASSERT_TRUE(server.start(o)) << server.errorString().toStdString();
    for (const Row& row : rows) {
        for (Start start : kStarts) {
            SCOPED_TRACE(std::string(row.what) + ", " + nameOf(start));
            startAs(start);
            const RootState before = rootState(root_);
            const FetchOutcome out = fetchFrom(QUrl(server.url(row.repoPath)));
            expectAnswer(out, start, false, row.reason);
            expectUnchanged(before);
        }
    }
}

// The four "../" in `out` lead from the package's staging folder over staging, .ovra and the
// plug-in root to the temporary folder that contains outside_. An unpacker that followed them
// would really write there, so the checks at the end have something to find. A link inside a
// subfolder needs one "../" more.
TEST_F(FaultTest, UnsafeArchiveEntriesInstallNothingAnywhere)
{
    using K = ArchiveItem;
    // Entries are relative to <root>/.ovra/staging/<package>.XXXXXX.
    const QByteArray out = "../../../../outside";
    const QByteArray absolute = QFile::encodeName(outside_);
    struct Row {
        const char* what;
        QVector<ArchiveItem> items;
        const char* reason;
        // Its ending decides the format writeArchive() produces, which is how the zip row differs
        // from the tar.gz ones.
        const char* archiveName;
    };
    const Row rows[] = {
        {"../ entry", {{K::File, out + "/escape.txt", "x", {}}}, "leads out", "evil.tar.gz"},
        {"../ inside the name", {{K::Dir, "a/", {}, {}}, {K::File, "a/../" + out + "/escape.txt", "x", {}}}, "leads out", "evil.tar.gz"},
        {"absolute entry", {{K::File, absolute + "/escape.txt", "x", {}}}, "absolute", "evil.tar.gz"},
        {"backslash", {{K::File, "a\\..\\..\\escape.txt", "x", {}}}, "backslash", "evil.tar.gz"},
        {"symlink to an absolute path", {{K::Symlink, "link", {}, absolute + "/target"}}, "symlink", "evil.tar.gz"},
        {"symlink climbing out", {{K::Symlink, "sub/link", {}, "../" + out + "/target"}}, "symlink", "evil.tar.gz"},
        {"symlink out, then a file through it", {{K::Symlink, "d", {}, out}, {K::File, "d/escape.txt", "x", {}}}, "symlink",
         "evil.tar.gz"},
        {"folder replaced by a link out, then a file through it",
         {{K::Dir, "d/", {}, {}}, {K::File, "d/a.txt", "a", {}}, {K::Symlink, "d", {}, out}, {K::File, "d/escape.txt", "x", {}}},
         "symlink", "evil.tar.gz"},
        {"folder replaced by a link inside, then a file through it",
         {{K::Dir, "d/", {}, {}}, {K::Dir, "e/", {}, {}}, {K::Symlink, "d", {}, "e"}, {K::File, "d/escape.txt", "x", {}}}, "refused",
         "evil.tar.gz"},
        {"hard link to ..", {{K::Hardlink, "h", {}, ".."}}, "hard link", "evil.tar.gz"},
        {"hard link climbing out", {{K::Hardlink, "h", {}, out + "/target"}}, "hard link", "evil.tar.gz"},
        {"hard link to an absolute path", {{K::Hardlink, "h", {}, absolute + "/target"}}, "hard link", "evil.tar.gz"},
        {"FIFO", {{K::File, "ok.txt", "x", {}}, {K::Fifo, "pipe", {}, {}}}, "device, pipe", "evil.tar.gz"},
        {"character device", {{K::CharDevice, "null", {}, {}}}, "device, pipe", "evil.tar.gz"},
        {"zip with a ../ entry", {{K::File, out + "/escape.txt", "x", {}}}, "leads out", "evil.zip"},
        // Names that tools cannot show, and that once made a package impossible to remove.
        {"name not UTF-8", {{K::File, "ok.txt", "x", {}}, {K::File, "bad\xff\xfe.txt", "x", {}}}, "not UTF-8", "evil.tar.gz"},
        {"overlong UTF-8 slash", {{K::File, "a\xc0\xaf" "b.txt", "x", {}}}, "not UTF-8", "evil.tar.gz"},
        {"UTF-8 surrogate", {{K::File, "a\xed\xa0\x80.txt", "x", {}}}, "not UTF-8", "evil.tar.gz"},
        {"control character", {{K::File, "a\x1b[2Jb.txt", "x", {}}}, "control character", "evil.tar.gz"},
        {"newline in a folder name", {{K::Dir, "a\nb/", {}, {}}}, "control character", "evil.tar.gz"},
        {"C1 control character", {{K::File, "a\xc2\x9b.txt", "x", {}}}, "control character", "evil.tar.gz"},
        {"name part longer than 255 bytes", {{K::File, QByteArray(256, 'n'), "x", {}}}, "longer than", "evil.tar.gz"},
    };
    const QString hostile = tmp_.path() + "/hostile";
    for (const Row& row : rows) {
        QDir(hostile).removeRecursively();
        QDir().mkpath(hostile);
        writeArchive(hostile + '/' + row.archiveName, row.items);
        // entryFor() describes the hostile archive truthfully and the index is signed with the
        // accepted key. Signature, size and hashes all pass, so the refusal has to come from
        // looking at the entries.
        writeIndex(hostile, 10, {{"pkg", entryFor(hostile, row.archiveName, "evil")}}, key_);
        for (Start start : kStarts) {
            SCOPED_TRACE(std::string(row.what) + ", " + nameOf(start));
            startAs(start);
            const RootState before = rootState(root_);
            const FetchOutcome result = fetchFrom(QUrl::fromLocalFile(hostile));
            expectAnswer(result, start, false, row.reason);
            expectUnchanged(before);
            EXPECT_EQ(readTree(outside_), (Tree{{"target", "secret"}}));
            // Searches the whole temporary folder and not just outside_, because a misread name
            // may land somewhere else, for instance in staging. QDir::Hidden is needed for the
            // search to enter .ovra.
            QDirIterator it(tmp_.path(), {"escape.txt"}, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            EXPECT_FALSE(it.hasNext()) << "written: " << (it.hasNext() ? it.next().toStdString() : std::string());
        }
    }
}

// Tests two separate limits on the unpacked size: the one the signed index names and the one set
// for this host. Each row breaks one of them, and the expected message tells which.
TEST_F(FaultTest, ArchivesUnpackingToMoreThanAllowedInstallNothing)
{
    using K = ArchiveItem;
    const QByteArray mib = randomBytes(1 << 20);
    struct Row {
        const char* what;
        QVector<ArchiveItem> items;
        qint64 indexSaysLess; // bytes the index's unpackedSize is short of the truth
        qint64 hostLimit;
        const char* reason;
    };
    // The first archive unpacks to 1048576 + 4 bytes while the index names one fewer. The second
    // is one byte above a limit of 1048575. The sparse file has 4 bytes of data but a full size of
    // 8388608, eight times its limit, so counting the stored bytes alone would let it through.
    const Row rows[] = {
        {"more than the index says, by one byte", {{K::File, "a.bin", mib, {}}, {K::File, "b.txt", "tail", {}}}, 1, -1,
         "the index names"},
        {"more than the host allows", {{K::File, "a.bin", mib, {}}}, 0, (1 << 20) - 1, "this host allows"},
        {"a sparse file counts at its full size", {{K::Sparse, "hole.bin", "data", "8388608"}}, 0, 1 << 20, "this host allows"},
    };
    const QString dir = tmp_.path() + "/large";
    for (const Row& row : rows) {
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        writeArchive(dir + "/big.tar.gz", row.items);
        ::repotest::Entry entry = entryFor(dir, "big.tar.gz", "big");
        // Takes the true size from entryFor() and lowers it, so the rest of the entry stays
        // correct. With 0 the index is truthful and the host's limit is what stops the archive.
        entry.unpackedSize -= row.indexSaysLess;
        writeIndex(dir, 10, {{"pkg", entry}}, key_);
        for (Start start : kStarts) {
            SCOPED_TRACE(std::string(row.what) + ", " + nameOf(start));
            startAs(start);
            const RootState before = rootState(root_);
            const FetchOutcome result = fetchFrom(QUrl::fromLocalFile(dir), [&](RepositorySettings& s) { s.maxUnpackedBytes = row.hostLimit; });
            expectAnswer(result, start, false, row.reason);
            expectUnchanged(before);
        }
    }
}

// Fills a disk of 1 MiB at two different moments. Random content makes an archive as large as
// itself, so "download" runs out of space while bytes arrive. Zeros compress to very little, so
// the archive of "unpack" fits and its 3 MiB of content do not.
TEST_F(FaultTest, FullDiskFailsCleanlyWhileDownloadingAndWhileUnpacking)
{
    // Version 1 of both packages fits; of version 2, the archive of
    // "download" does not, and of "unpack" only the archive does.
    QDir(content_).removeRecursively();
    writeTree(content_, {{"download/model.bin", randomBytes(1000)}, {"unpack/zeros.bin", QByteArray(1000, '\0')}});
    publish(content_, www_ + "/disk-v1", key_);
    QDir(content_).removeRecursively();
    writeTree(content_, {{"download/model.bin", randomBytes(3 << 20)}, {"unpack/zeros.bin", QByteArray(3 << 20, '\0')}});
    publish(content_, www_ + "/disk", key_);
    // Guards the premise of the "unpack" case: if its archive were too large for the small disk,
    // the failure would come during the download and unpacking would not be tested.
    ASSERT_LT(publishedEntry(www_ + "/disk", "unpack").size, 200000);
    NginxServer server;
    NginxServer::Options o;
    o.root = www_;
    ASSERT_TRUE(server.start(o)) << server.errorString().toStdString();
    const QString v1Url = server.url("/disk-v1/");
    const QString v2Url = server.url("/disk/");

    // Without the free-space check, which would refuse these downloads before
    // a byte is written (SmallDiskTest): this is a disk that fills meanwhile.
    const auto unchecked = [&](const QString& url) {
        RepositorySettings s = settingsFor(QUrl(url), key_);
        s.checkFreeSpace = false;
        return s;
    };
    const auto installV1 = [&](const char* package) {
        RepositoryPackageSource src(root_, unchecked(v1Url));
        const FetchOutcome out = fetchAndWait(src, package);
        ASSERT_TRUE(out.ok) << out.error.toStdString();
    };
    SmallDisk disk(tmp_.path() + "/small", 1 << 20);
    // The environment variable forces the fallback below even where a tmpfs can be mounted, so
    // that both ways can be exercised on one machine.
    if (disk.mounted() && !qEnvironmentVariableIsSet("OVRA_TEST_NO_TMPFS")) {
        // Moves the plug-in root onto the small disk; the helpers build their paths from root_ and
        // follow it. The repositories stay on the normal disk.
        root_ = tmp_.path() + "/small/plugins";
        for (Start start : kStarts) {
            for (const char* package : {"download", "unpack"}) {
                SCOPED_TRACE(std::string(package) + ", " + nameOf(start));
                QDir(root_).removeRecursively();
                if (start == Start::Installed)
                    installV1(package);
                const RootState before = rootState(root_);
                // Taken after version 1 is installed, so the space that version uses is not
                // counted against the failed install. The check allows 64 KiB of difference, far
                // less than the 3 MiB of content that must not stay behind.
                const qint64 freeBefore = disk.freeBytes();
                RepositoryPackageSource src(root_, unchecked(v2Url));
                const FetchOutcome out = fetchAndWait(src, package);
                expectAnswer(out, start, false, "No space left on device");
                expectUnchanged(before);
                EXPECT_GE(disk.freeBytes(), freeBefore - (64 << 10)) << "the failed install still takes space";
            }
        }
        return;
    }
    // No mount here: a child whose files may not grow beyond 1 MiB.
    for (Start start : kStarts) {
        for (const char* package : {"download", "unpack"}) {
            SCOPED_TRACE(std::string(package) + ", " + nameOf(start));
            QDir(root_).removeRecursively();
            if (start == Start::Installed)
                installV1(package);
            const RootState before = rootState(root_);
            // The limit applies to the child process alone, so installV1() and the server in this
            // process are not restricted. The system reports it as "File too large" and not as a
            // full disk, hence the other message below.
            FetchChildProcess child({root_, v2Url, key_.publicBase64, package, QStringLiteral("--file-size-limit=%1").arg(1 << 20)});
            ASSERT_TRUE(child.started());
            ASSERT_TRUE(child.waitFinished());
            const QString output = child.output();
            // Exit code 2 is taken to mean that the child could not set up the limit, which skips
            // the test; 1 is a fetch that failed, the result wanted here.
            if (child.exitCode() == 2)
                GTEST_SKIP() << "neither a tmpfs mount nor a file size limit works here: " << output.toStdString();
            EXPECT_EQ(child.exitCode(), 1);
            EXPECT_TRUE(output.contains("File too large")) << output.toStdString();
            expectUnchanged(before);
        }
    }
}

// Makes a folder immutable (chattr +i: not even root may add, rename or
// remove its entries) while it lives; not supported() where the file system
// or the process cannot.
class ImmutableFolder {
public:
    explicit ImmutableFolder(const QString& dir) : dir_(QFile::encodeName(dir)) {}
    // Clears the flag even when an assertion leaves the test early; otherwise the temporary folder
    // could not be removed. The result is dropped explicitly because set() is marked nodiscard.
    ~ImmutableFolder() { (void)set(false); }
    // Not copyable: the destructor of a copy would clear the flag while the original still relies
    // on it.
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;

    // Returns true when the folder has the wanted state afterwards, including when it had it
    // before. The flags are read first and only the one bit is changed, so other attributes of the
    // folder stay. Failure to open, read or write the flags gives false, which the callers use to
    // find out whether the file system supports this.
    [[nodiscard]] bool set(bool immutable)
    {
        const int fd = ::open(dir_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        // Skips the write when nothing would change, so clearing a folder that was never made
        // immutable does not need the privilege that changing the flag does.
        if (ok && bool(flags & FS_IMMUTABLE_FL) != immutable) {
            flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

private:
    QByteArray dir_;
};

// First finds a file system on which a folder can be made immutable, then lets the install fail at
// the record. In the second row the new version is already in place when that happens, so the
// client has to put the old one back for the unchanged state the test demands.
TEST_F(FaultTest, RecordThatCannotBeWrittenLeavesThePreviousVersionAndItsRecord)
{
    // The records folder refuses every change (as a full disk or inode table
    // would): before the install starts, or from just after the swap on.
    const QString records = root_ + "/.ovra/records";
    std::unique_ptr<SmallDisk> tmpfs;
    {
        QDir().mkpath(records);
        // The probe lives in a block of its own: its destructor clears the flag at the end, so
        // that startAs() can remove the root later.
        ImmutableFolder probe(records);
        if (!probe.set(true)) {
            // Not on this file system; a tmpfs of our own may do.
            tmpfs = std::make_unique<SmallDisk>(tmp_.path() + "/immutable", 1 << 20);
            // From here on root_ names another place while `records` still names the first one.
            // That is why the paths below are built from root_ again.
            root_ = tmp_.path() + "/immutable/plugins";
        }
    }
    if (tmpfs) {
        QDir().mkpath(root_ + "/.ovra/records");
        ImmutableFolder probe(root_ + "/.ovra/records");
        if (!tmpfs->mounted() || !probe.set(true))
            GTEST_SKIP() << "no file system here lets this process make a folder immutable (chattr +i)";
    }
    struct Row {
        const char* what;
        const char* step; // where the folder turns immutable; nullptr: before the fetch
    };
    const Row rows[] = {{"records folder immutable from the start", nullptr},
                        {"records folder immutable from just after the swap", "exchanged"}};
    for (const Row& row : rows) {
        for (Start start : kStarts) {
            SCOPED_TRACE(std::string(row.what) + ", " + nameOf(start));
            startAs(start);
            // A fresh root has no records folder yet, and it must exist before it can be made
            // immutable. It is created before the state is taken, so it does not show up as a
            // difference.
            QDir().mkpath(root_ + "/.ovra/records");
            const RootState before = rootState(root_);
            QString oldVersion, oldSha;
            const bool hadRecord = ovrarepo::PackageStore(root_).readRecord("pkg", &oldVersion, &oldSha);
            // Local to the pass, so its destructor makes the folder changeable again before the
            // next startAs() has to delete it, also when a check in between fails.
            ImmutableFolder immutable(root_ + "/.ovra/records");
            if (row.step == nullptr) {
                ASSERT_TRUE(immutable.set(true));
            } else {
                const std::string step = row.step;
                // The hook holds a reference to `immutable` and is set through a free function,
                // not on the source. It is therefore reset right after the fetch: left in place,
                // it would run in later installs with a reference to an object that is gone.
                ovrarepo::setInstallStepHook([&immutable, step](const char* now) {
                    if (step == now) {
                        EXPECT_TRUE(immutable.set(true));
                    }
                });
            }
            const FetchOutcome out = fetchFrom(QUrl::fromLocalFile(repo_));
            ovrarepo::setInstallStepHook({});
            EXPECT_FALSE(out.ok);
            EXPECT_TRUE(out.error.contains("Cannot write the record of pkg")) << out.error.toStdString();
            // The old state, and a record that still tells it; a pending
            // record the immutable folder kept does not count.
            QStringList changed = differences(before, rootState(root_));
            // differences() reports an added path with the prefix "new: ". Only this one name is
            // forgiven; a changed record or a changed file of the package still fails the check.
            changed.removeAll("new: .ovra/records/pkg.pending");
            EXPECT_EQ(changed, QStringList());
            QString version, sha;
            EXPECT_EQ(ovrarepo::PackageStore(root_).readRecord("pkg", &version, &sha), hadRecord);
            EXPECT_EQ(version, oldVersion);
            EXPECT_EQ(partialFiles(root_), QStringList{"pkg." + v2Entry_.sha256 + ".part"})
                << "the verified download should stay for the next attempt";
            EXPECT_TRUE(QDir(root_ + "/.ovra/staging").isEmpty());

            // Once the folder takes changes again, the next run installs v2.
            ASSERT_TRUE(immutable.set(false));
            const FetchOutcome again = fetchFrom(QUrl::fromLocalFile(repo_));
            ASSERT_TRUE(again.ok) << again.error.toStdString();
            expectV2Installed();
        }
    }
}

// The named steps of an install, in order (InstallStepHook.h).
const char* const kSteps[] = {"downloaded", "verified", "unpacking", "staged", "journaled", "exchanged", "recorded", "installed"};

// A child process kills itself at a named step of the install, and a second child without that
// option has to finish the work. Separate processes are needed because SIGKILL cannot be caught
// and would end the test as well. The same checks run for each step, on an empty root and over an
// installed version.
TEST_F(FaultTest, InstallerKilledAtEachStepIsCompletedByTheNextRunWithoutADownload)
{
    // More than one unpack step (8 MiB each), so that "unpacking" comes
    // with staging half written; zeros, so that the archive stays small.
    const Tree big{{"version.txt", "2"}, {"zeros.bin", QByteArray(9 << 20, '\0')}};
    QDir(content_).removeRecursively();
    writeTree(content_ + "/pkg", big);
    const QString killRepo = www_ + "/kill";
    publish(content_, killRepo, key_);
    const ::repotest::Entry entry = publishedEntry(killRepo, "pkg");
    NginxServer server;
    NginxServer::Options o;
    o.root = www_;
    ASSERT_TRUE(server.start(o)) << server.errorString().toStdString();
    const QString url = server.url("/kill/");
    const QString archiveUri = "/kill/" + entry.file;
    const int stepCount = static_cast<int>(sizeof kSteps / sizeof kSteps[0]);
    for (int stepIndex = 0; stepIndex < stepCount; ++stepIndex) {
        const QString step = QLatin1String(kSteps[stepIndex]);
        // These two numbers are positions in kSteps: 4 is "journaled" and 5 is "exchanged". A step
        // added before them shifts both, so they must be changed together with the list.
        const bool journaled = stepIndex == 4; // the pending record is written, nothing else changed
        const bool inPlace = stepIndex >= 5;   // from "exchanged" on, the new version is in <root>/pkg
        for (Start start : kStarts) {
            SCOPED_TRACE(step.toStdString() + ", " + nameOf(start));
            startAs(start);
            const RootState before = rootState(root_);
            const int asked = server.requests().size();
            {
                FetchChildProcess child({root_, url, key_.publicBase64, "pkg", "--kill-at=" + step});
                ASSERT_TRUE(child.started());
                ASSERT_TRUE(child.waitFinished());
                EXPECT_TRUE(child.diedOfSigkill()) << child.output().toStdString();
                EXPECT_EQ(child.output(), "killed at " + step);
            }
            // What the dead installer left: the old state or the whole new
            // version, never a mix; its partial file; staging as far as it got.
            // The record, as read, names what is in place at every step.
            QString version, sha;
            // readRecord() has to agree with the folder even between two steps. At "journaled" a
            // pending record is already written, yet the old version must be reported; at
            // "exchanged" the step "recorded" is still to come, yet the new one must be.
            const bool hasRecord = ovrarepo::PackageStore(root_).readRecord("pkg", &version, &sha);
            if (!inPlace) {
                EXPECT_EQ(differences(before, rootState(root_)),
                          journaled ? QStringList{"new: .ovra/records/pkg.pending"} : QStringList());
                if (start == Start::Installed) {
                    EXPECT_EQ(version, publishedEntry(v1Repo_, "pkg").version) << "the record ran ahead of the install";
                } else {
                    EXPECT_FALSE(hasRecord);
                }
            } else {
                EXPECT_EQ(readTree(root_ + "/pkg"), big);
                EXPECT_TRUE(hasRecord);
                EXPECT_EQ(sha, entry.sha256) << "the record lags behind the install";
            }
            // The full size is expected at all steps, "installed" included, so the download is
            // removed only after the last named step. That is what lets the next run do without
            // the network copy.
            EXPECT_EQ(QFileInfo(root_ + "/.ovra/partial/pkg." + entry.sha256 + ".part").size(), entry.size);
            // Staging is made before the download: it is unpacked into as the bytes come.
            const bool stagingLeft = step == "downloaded" || step == "verified" || step == "unpacking" || step == "staged"
                || step == "journaled"
                || (start == Start::Installed && (step == "exchanged" || step == "recorded")); // the old copy
            // After the swap, staging holds the replaced version. On an empty root there was none,
            // so staging is empty from "exchanged" on; over an installed version it stays filled
            // until "recorded" and is empty at "installed".
            EXPECT_EQ(!QDir(root_ + "/.ovra/staging").isEmpty(), stagingLeft);

            FetchChildProcess again({root_, url, key_.publicBase64, "pkg"});
            ASSERT_TRUE(again.started());
            ASSERT_TRUE(again.waitFinished());
            EXPECT_EQ(again.exitCode(), 0) << again.output().toStdString();
            EXPECT_EQ(readTree(root_ + "/pkg"), big);
            EXPECT_TRUE(ovrarepo::PackageStore(root_).readRecord("pkg", &version, &sha));
            EXPECT_EQ(sha, entry.sha256);
            EXPECT_EQ(leftovers(root_, {"pkg"}), QStringList()) << "stale staging, partial file or pending record";
            // Counted from before the killed child started, so both runs are included. The one
            // request belongs to the killed child, and the second child must add none.
            int downloads = 0;
            const auto all = server.requests();
            for (int i = asked; i < all.size(); ++i)
                downloads += all[i].uri == archiveUri ? 1 : 0;
            EXPECT_EQ(downloads, 1) << "the complete partial file should have been used";
        }
    }
}

// A tmpfs mounted read-only at `dir`, unmounted on destruction.
class ReadOnlyMount {
public:
    explicit ReadOnlyMount(const QString& dir) : dir_(QFile::encodeName(dir))
    {
        // A mount needs an existing folder as its mount point.
        QDir().mkpath(dir);
        // Mounting needs privileges, so failure is remembered and not fatal; callers ask
        // mounted(). The mount is read-only from the start and hides whatever the folder held.
        mounted_ = ::mount("tmpfs", dir_.constData(), "tmpfs", MS_RDONLY, "size=64k") == 0;
    }
    ~ReadOnlyMount()
    {
        // Unmounts only what was mounted here. MNT_DETACH takes the mount out of the tree at once
        // even if something still has it open, so the folder can be removed afterwards.
        if (mounted_)
            ::umount2(dir_.constData(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    QByteArray dir_;
    bool mounted_ = false;
};

// Starts two installers on the same root at once. With a working lock one downloads and the other
// then finds the version current, so both succeed with a single download. With a broken lock
// neither may start a download, which the server's log proves.
TEST_F(FaultTest, TwoProcessesInstallOnceWithALockAndNeverWithoutOne)
{
    // Slow enough that the second process finds the lock taken.
    QDir(content_).removeRecursively();
    const Tree big{{"model.bin", randomBytes(1 << 20)}, {"version.txt", "2"}};
    writeTree(content_ + "/pkg", big);
    const QString lockRepo = www_ + "/locked";
    publish(content_, lockRepo, key_);
    const QString archiveUri = "/locked/" + publishedEntry(lockRepo, "pkg").file;
    NginxServer server;
    NginxServer::Options o;
    o.root = www_;
    o.extraLocations = "location /locked/ { limit_rate 2m; }";
    ASSERT_TRUE(server.start(o)) << server.errorString().toStdString();

    const QString locks = root_ + "/.ovra/locks";
    struct Row {
        const char* what;
        // Called after startAs() and before the state is taken, because startAs() would remove
        // whatever it plants. Returning false puts the row on the list of skipped ones.
        std::function<bool()> breakLock; // false: cannot be arranged here
        bool installs;
        bool servesInstalled;
        const char* reason;
        int lockTimeoutMs = 500; // how long the second process waits
    };
    // Declared outside the rows, whose last function fills it through a reference. The mount thus
    // outlives that call and lasts until the pass resets it.
    std::unique_ptr<ReadOnlyMount> readOnly;
    const Row rows[] = {
        // The other waits longer than the first takes to download (0.5 s)
        // and install, however busy the machine.
        {"working lock: one installs, the other finds it current", [] { return true; }, true, true, "", 20000},
        {"lock folder is a file",
         [&] {
             // An earlier install may have left a locks folder, which has to go before a plain
             // file can take its name.
             QDir(locks).removeRecursively();
             writeTree(root_ + "/.ovra", {{"locks", "not a folder"}});
             return true;
         },
         false, false, "Cannot create"},
        {"lock file that can never be taken (a folder in its place)",
         [&] {
             // A folder called pkg.lock stands where the lock file should be, and the file inside
             // keeps it from being removed as an empty folder. The client sees a lock it cannot
             // get and waits until its timeout; for that case an installed copy is served.
             writeTree(locks + "/pkg.lock", {{"keep", "x"}});
             return true;
         },
         false, true, "longer than"},
        {"lock folder on a read-only file system",
         [&] {
             QDir(locks).removeRecursively();
             readOnly = std::make_unique<ReadOnlyMount>(locks);
             return readOnly->mounted();
         },
         // The system's reason, not only that it failed.
         false, false, "Read-only file system"},
    };
    QStringList skipped;
    for (const Row& row : rows) {
        for (Start start : kStarts) {
            SCOPED_TRACE(std::string(row.what) + ", " + nameOf(start));
            startAs(start);
            if (!row.breakLock()) {
                skipped << QString::fromLatin1(row.what);
                // Leaves the loop over the two starts only; the remaining rows still run, and the
                // skipped row is reported at the end.
                break;
            }
            const RootState before = rootState(root_);
            const int logged = server.requests().size();
            const QStringList args{root_, server.url("/locked/"), key_.publicBase64, "pkg",
                                   QStringLiteral("--lock-timeout=%1").arg(row.lockTimeoutMs)};
            // Both children are started before either is waited for; otherwise the first could
            // finish before the second tries to take the lock.
            FetchChildProcess first(args), second(args);
            ASSERT_TRUE(first.started() && second.started());
            ASSERT_TRUE(ovratest::waitUntil([&] { return first.finished() && second.finished(); }, 30000));
            int downloads = 0;
            const auto all = server.requests();
            for (int i = logged; i < all.size(); ++i)
                downloads += all[i].uri == archiveUri ? 1 : 0;
            for (FetchChildProcess* child : {&first, &second}) {
                const QString output = child->output();
                // Exit code 0 covers two cases: a completed install, and an installed copy served
                // although the lock could not be taken. The download count below tells them apart.
                if (row.installs || (start == Start::Installed && row.servesInstalled)) {
                    EXPECT_EQ(child->exitCode(), 0) << output.toStdString();
                } else {
                    EXPECT_EQ(child->exitCode(), 1) << output.toStdString();
                    EXPECT_TRUE(output.contains(QLatin1String(row.reason))) << output.toStdString();
                }
            }
            if (row.installs) {
                EXPECT_EQ(downloads, 1) << "installed more than once";
                EXPECT_EQ(readTree(root_ + "/pkg"), big);
                EXPECT_EQ(leftovers(root_, {"pkg"}), QStringList());
            } else {
                EXPECT_EQ(downloads, 0) << "a download started without the lock";
                expectUnchanged(before);
            }
            // Has to happen before the next startAs(): a folder with something mounted on it
            // cannot be removed.
            readOnly.reset();
        }
    }
    if (!skipped.isEmpty())
        GTEST_SKIP() << "not arranged here (mounting needs root): " << skipped.join("; ").toStdString();
}

} // namespace

namespace {

// A source closed while its index is still being fetched (as happens when
// the host exits mid-fetch): the reply must be dropped while the network
// manager that owns it still exists.
TEST_F(FaultTest, SourceClosedWhileTheIndexIsInFlightReleasesEverythingInOrder)
{
    ScriptedHttpServer server;
    ASSERT_TRUE(server.listen([](const ScriptedHttpServer::Request&) {
        ScriptedHttpServer::Reply stalled;
        // Sends one byte of a promised 1000 and the next one a minute later, so the reply stays
        // open for as long as the test needs it.
        stalled.body = "{";
        stalled.contentLength = 1000;
        stalled.trickleAfter = 1;
        stalled.trickleIntervalMs = 60000;
        return stalled;
    }));
    auto source = std::make_unique<RepositoryPackageSource>(root_, settingsFor(QUrl(server.url("/repo/")), key_));
    FetchProbe probe;
    source->fetch("pkg", probe.progress(), probe.done());
    // Waits until the request has reached the server. Destroying the source sooner could miss the
    // case, as no reply would be in flight yet.
    ASSERT_TRUE(ovratest::waitUntil([&] { return server.requestsFor("/repo/index.json").size() == 1; }));
    source.reset();
    // Lets deferred deletions and late callbacks run while the probe and the server still exist,
    // so that a reply which outlived its source would show here.
    ovratest::drainEvents();
    // Destroying the source may end the fetch with an answer or with none; what is ruled out is
    // answering twice.
    EXPECT_LE(probe.doneCalls(), 1);
    EXPECT_EQ(leftovers(root_, {}), QStringList());
}

// What the application object's destructor does to a source still alive:
// its fetch in flight ends once, later ones fail at once, and deleting it
// afterwards answers nothing more.
TEST_F(FaultTest, ClosedSourceEndsItsFetchOnceAndRefusesLaterOnes)
{
    ScriptedHttpServer server;
    ASSERT_TRUE(server.listen([](const ScriptedHttpServer::Request&) {
        ScriptedHttpServer::Reply stalled;
        stalled.body = "{";
        stalled.contentLength = 1000;
        stalled.trickleAfter = 1;
        stalled.trickleIntervalMs = 60000;
        return stalled;
    }));
    auto source = std::make_unique<RepositoryPackageSource>(root_, settingsFor(QUrl(server.url("/repo/")), key_));
    FetchProbe inFlight;
    source->fetch("pkg", inFlight.progress(), inFlight.done());
    ASSERT_TRUE(ovratest::waitUntil([&] { return server.requestsFor("/repo/index.json").size() == 1; }));
    // The checks follow with no event loop in between, so closeNetwork() must have reported the
    // failure by the time it returns.
    source->closeNetwork();
    EXPECT_EQ(inFlight.doneCalls(), 1);
    EXPECT_FALSE(inFlight.ok());
    EXPECT_TRUE(inFlight.error().contains("closed")) << inFlight.error().toStdString();
    EXPECT_EQ(source->fetchesInFlight(), 0);

    FetchProbe later;
    source->fetch("pkg", later.progress(), later.done());
    EXPECT_EQ(later.doneCalls(), 1);
    EXPECT_FALSE(later.ok());
    EXPECT_TRUE(later.error().contains("closed")) << later.error().toStdString();
    // The one request is the index request of the first fetch; the later fetch was refused before
    // anything was sent.
    EXPECT_EQ(server.requests().size(), 1);

    source.reset();
    ovratest::drainEvents();
    // Counted again after the source is deleted and its events have run: neither fetch may be
    // answered a second time.
    EXPECT_EQ(inFlight.doneCalls(), 1);
    EXPECT_EQ(later.doneCalls(), 1);
    EXPECT_EQ(leftovers(root_, {}), QStringList());
}

} // namespace

namespace {

// A process whose fetch is refused at the response headers ends without
// anything of Qt Network left behind: the child is the sanitizer build's
// when this one is, and prints the leak report, if any, in its output. Its
// source goes with the application object, as the host's own does, right
// after the answer; the archive is larger than the reply's read buffer, so
// that the transfer is still under way in Qt's transfer thread when it is
// refused.
TEST_F(FaultTest, ProcessWhoseFetchIsRefusedAtTheHeadersEndsWithNothingLeftBehind)
{
    using Reply = ScriptedHttpServer::Reply;
    QDir(content_).removeRecursively();
    // Random content, so that the archive is about as large as the 3 MiB packed into it and does
    // not shrink to something that arrives in one piece.
    writeTree(content_ + "/pkg", {{"model.bin", randomBytes(3 << 20)}, {"version.txt", "3"}});
    publish(content_, www_ + "/big", key_);
    const ::repotest::Entry entry = publishedEntry(www_ + "/big", "pkg");
    const QByteArray archive = "/big/" + entry.file.toUtf8();
    struct Row {
        const char* what;
        std::function<void(Reply*)> spoil; // applied to the archive's answer
        const char* reason;
    };
    const Row rows[] = {
        {"Content-Length other than the index's size", [](Reply* r) { r->contentLength = r->body.size() - 1; }, "the index says"},
        // Compressed once more on the way, with the compressed length:
        // the client asks for the file as stored (Accept-Encoding: identity).
        {"gzip-encoded answer", [](Reply* r) {
             // Random bytes gain nothing from a second compression, so the length the server
             // announces differs from the size in the index, and that is the reason the child must
             // give.
             r->headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
             r->body = gzipped(r->body);
         }, "the index says"},
    };
    ScriptedHttpServer server;
    ASSERT_TRUE(server.listen({}));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        startAs(Start::Fresh);
        server.setHandler([&](const ScriptedHttpServer::Request& r) {
            Reply reply = ScriptedHttpServer::fileReply(www_, r);
            if (r.path == archive)
                row.spoil(&reply);
            return reply;
        });
        FetchChildProcess child({root_, server.url("/big/"), key_.publicBase64, "pkg", "--with-application"});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.waitFinished());
        // The answer and nothing else: no "network still open", no report.
        const QString output = child.output();
        // A sanitizer's report carries this word. The check for a line break is the stricter one:
        // the answer is a single line, so anything else printed on the way out fails the test,
        // whatever its words.
        EXPECT_FALSE(output.contains("Sanitizer")) << output.toStdString();
        EXPECT_FALSE(output.contains('\n')) << output.toStdString();
        EXPECT_EQ(child.exitCode(), 1) << output.toStdString();
        EXPECT_TRUE(output.startsWith("fail: ") && output.contains(QLatin1String(row.reason))) << output.toStdString();
        EXPECT_EQ(leftovers(root_, {}), QStringList());
    }
}

} // namespace
