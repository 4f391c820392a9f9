// Every fetch's outcome, produced by a real fault of a real server (nginx
// answering errors, a damaged repository, a closed port, refused settings),
// is told with its category and code by `load --json` (the fetch's, and the
// resource's as the component's reasons interface gives it), written to the
// plug-in root's journal and shown by `history`.
#include "NginxServer.h"
#include "PseudoTerminal.h"
#include "RepoTestKit.h"
#include "SmallDisk.h"
#include "ToolFixture.h"

#include "publisher/RepositoryPublisher.h"
#include "repository/core/Outcome.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QRegularExpression>
#include <QTcpServer>

#include <cerrno>
#include <functional>
#include <memory>

namespace tooltest {
namespace {

// Runs the tool against a repository on a local nginx, breaks one thing at a time and checks that
// the outcome reads the same in the fetch, in the resource and in the package's last journal
// event. Table tests take each row through startRow, which makes deployment and repository anew,
// and expectTold, which makes the fault, loads and compares. Faults inside an archive go through
// replaceArchive and resign, so that signature and hashes agree and a later check has to object.
// The rows share nginx_, options_ and heldLock_, so what one changes must be undone before the
// next. Further tests cover progress output and `history`.
const QString kConfig = QStringLiteral("zwebaideployjson");

class OutcomeJournalTest : public ToolFixture {
public: // the rows' steps call them
    // Matches by the prefix `package-`, so the name must be whole: "alpha" would also find
    // archives of alpha-model. The first in name order wins, and the empty string means none.
    // After replaceArchive the folder holds the old archive as well, so a row reads the original
    // before it replaces it.
    QString archiveOf(const QString& package) const
    {
        const QStringList found = QDir(dir() + "/repo").entryList({package + "-*"}, QDir::Files);
        return found.isEmpty() ? QString() : dir() + "/repo/" + found.constFirst();
    }
    // A package without a fetch gives an empty object. Its category then reads as "" and its code
    // as the caller's -1, so the expectations fail with the tool's output shown.
    static QJsonObject fetchOf(const QJsonObject& doc, const QString& package)
    {
        for (const QJsonValue& v : doc.value("fetches").toArray()) {
            if (v.toObject().value("package").toString() == package)
                return v.toObject();
        }
        return QJsonObject();
    }
    // `arguments` go after the fixed part: a package name, or an option such as --since. The
    // output is JSON here, so a test of the plain text builds its own command line.
    ToolResult history(const QStringList& arguments = {})
    {
        return tool(QStringList{"history", "--json", "--settings", deployment().settingsFile()} + arguments);
    }

    // The public key goes in twice, as Base64 text and as the bytes decoded from it.
    repotest::Key key()
    {
        const QString publicKey = repositoryPublicKey();
        return {signingKey(), publicKey, QByteArray::fromBase64(publicKey.toLatin1())};
    }
    // The published index with `change` made to its entries, signed again
    // under the next serial.
    void resign(const std::function<void(QMap<QString, repotest::Entry>*)>& change)
    {
        // writeIndex is given the whole list of packages, so every published entry is read back
        // first. One left out here would vanish from the new index and be told as not-in-index
        // instead of the fault under test.
        const QString repo = dir() + "/repo";
        QMap<QString, repotest::Entry> entries;
        for (const QString& p : samplePackages() + QStringList(kConfig))
            entries.insert(p, repotest::publishedEntry(repo, p));
        // Works on the map in memory: `change` may replace an entry or remove one, and nothing is
        // written until the serial has been read.
        change(&entries);
        // A missing or unreadable index gives 0 here, which the assertion below stops. Going
        // through a double is exact up to 2^53, far above the serials these rows reach.
        const auto serial = static_cast<quint64>(
            QJsonDocument::fromJson(readFile(repo + "/index.json")).object().value("serial").toDouble());
        ASSERT_GT(serial, 0u);
        // One above the published serial, 2 after 1 for instance. A lower serial than one accepted
        // before is told as a rollback, which would hide the fault the row is about.
        repotest::writeIndex(repo, serial + 1, entries, key());
    }
    // `package`'s archive replaced by `bytes`, which the index then names:
    // its size, hashes and signature all agree with them.
    void replaceArchive(const QString& package, const QByteArray& bytes)
    {
        // A name of its own leaves the first archive in place; the index decides which of the two
        // is fetched. The ending stays .tar.gz whatever `bytes` hold, even when they are no
        // archive at all.
        const QString name = package + "-replaced.tar.gz";
        writeFile(dir() + "/repo/" + name, bytes);
        // The file has to be written before this, as entryFor describes what lies in the folder.
        // The version is carried over from the old entry, so `package` must already be in the
        // index.
        resign([&](QMap<QString, repotest::Entry>* entries) {
            (*entries)[package] = repotest::entryFor(dir() + "/repo", name, entries->value(package).version);
        });
    }
    // Builds the archive beside the repository, not in it, so that only the copy made by the other
    // overload is published.
    void replaceArchive(const QString& package, const QVector<repotest::ArchiveItem>& items)
    {
        const QString made = dir() + "/made.tar.gz";
        repotest::writeArchive(made, items);
        replaceArchive(package, readFile(made));
    }

    // One fault: made after a fresh deployment (with `installFirst`, after a
    // first load), then told by `load --json` of the fetch of `package` and
    // of the resource through the component's reasons interface, and by the
    // journal's last line for `package`.
    struct Row {
        // Shown by SCOPED_TRACE with each failure, so it should tell the rows apart.
        const char* name;
        // The package whose fetch is looked at. It has to be one that loading `alpha` brings in,
        // since that is the only resource the test loads.
        QString package;
        // With a copy installed, a failed fetch can fall back on it and end as served-installed.
        // Without one the failure itself is told.
        bool installFirst;
        // Gets the fixture as an argument because the rows are built before any of them runs. It
        // returns void, as ASSERT_ and GTEST_SKIP need.
        std::function<void(OutcomeJournalTest*)> fault;
        QString category;
        // What the number means depends on the category: the HTTP status for transfer-status
        // (404), errno for write-failed (ENOSPC), and for served-installed the category of the
        // failure behind it. The other rows expect 0.
        int code;
        // True for served-installed too: the load succeeds with a warning and exits with 0.
        bool ok;
    };
    void expectTold(const Row& row)
    {
        if (row.installFirst) {
            // Leaves an installed copy, and an earlier journal event, before the fault is made.
            const ToolResult first = tool(QStringList{"load", "alpha"} + hostOptions());
            ASSERT_EQ(first.exitCode, 0) << first.describe();
        }
        row.fault(this);
        // An assertion or a skip inside the fault returns from that function only. Without this
        // check the load would run with the fault half made and report a misleading mismatch.
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped())
            return;

        const ToolResult r = tool(QStringList{"load", "--json", "alpha"} + hostOptions());
        EXPECT_EQ(r.exitCode, row.ok ? 0 : 1) << r.describe();
        const QJsonObject fetch = fetchOf(r.json(), row.package);
        // An absent code reads as -1, not 0, because 0 is a value that most rows expect.
        EXPECT_EQ(fetch.value("category").toString(), row.category) << r.describe();
        EXPECT_EQ(fetch.value("code").toInt(-1), row.code) << r.describe();
        EXPECT_EQ(fetch.value("ok").toBool(), row.ok) << r.describe();
        // The same through the component's reasons interface, for the resource.
        const QJsonObject resource = r.json().value("resources").toArray().at(0).toObject();
        // Only `alpha` was asked for, so its resource is the first. With an empty array at(0) is
        // undefined, the object is empty and the comparisons below fail without a crash.
        const QJsonObject outcome = resource.value("outcome").toObject();
        EXPECT_EQ(outcome.value("category").toString(), row.category) << r.describe();
        EXPECT_EQ(outcome.value("code").toInt(-1), row.code) << r.describe();
        // A fetch that succeeded carries its text as a warning, a failed one as an error. The
        // resource has a single message, which must equal whichever applies.
        EXPECT_EQ(outcome.value("message").toString(), fetch.value("ok").toBool() ? fetch.value("warning").toString()
                                                                                 : fetch.value("error").toString())
            << r.describe();

        // Filtered by package, since one load fetches several and the journal's very last line may
        // belong to another.
        const ToolResult h = history({row.package});
        ASSERT_EQ(h.exitCode, 0) << h.describe();
        const QJsonArray events = h.json().value("events").toArray();
        ASSERT_FALSE(events.isEmpty()) << h.describe();
        // Events come oldest first. Where the package was loaded before the fault, its earlier
        // event is in the list too, so only the last one belongs to this load.
        const QJsonObject last = events.last().toObject();
        EXPECT_EQ(last.value("package").toString(), row.package);
        EXPECT_EQ(last.value("operation").toString(), "fetch");
        EXPECT_EQ(last.value("category").toString(), row.category) << h.describe();
        EXPECT_EQ(last.value("code").toInt(-1), row.code) << h.describe();
        EXPECT_EQ(last.value("pid").toDouble() > 0, true);
        // A plain success needs no explanation. Every other category must give one,
        // served-installed included although its `ok` is true.
        if (row.category != "installed" && row.category != "up-to-date") {
            EXPECT_FALSE(last.value("message").toString().isEmpty()) << h.describe();
        }
    }
    // A transfer is given up after `stallMs` without data, or below `least`
    // bytes a second over that time, and not asked again.
    void slowLink(int stallMs, qint64 least)
    {
        // A `least` of 0 cannot be undercut, which leaves silence for `stallMs` milliseconds as
        // the only reason to give up.
        deployment().setSetting("repository/stallTimeout", stallMs);
        deployment().setSetting("repository/minBytesPerSecond", least);
        // One attempt and no transfer retries: each further try would sit through the slow
        // transfer again.
        deployment().setSetting("repository/retryAttempts", 1);
        deployment().setSetting("repository/transferRetries", 0);
    }
    void startRow()
    {
        // Undoes the settings and installs of the row before. A copy left behind would turn the
        // next row's failure into served-installed.
        resetDeployment();
        // A row may have left an index the publisher cannot read back.
        QDir(dir() + "/repo").removeRecursively();
        // Publishes into the emptied folder, so no replaced archive, foreign index or higher
        // serial of an earlier row remains.
        publishSample();
        // Otherwise the 403, the 404 or the rate limit of the row before would still be in force
        // after the restart.
        options_.extraLocations.clear();
        ASSERT_TRUE(nginx_.start(options_)) << nginx_.errorString().toStdString();
        // Comes after the start, since the server gives the URL. It also takes back the address of
        // a row that pointed at a closed port or a missing folder.
        pointAtRepository(nginx_.url("/repo/"));
    }

    ovratest::NginxServer nginx_;
    // `root` is set once by each test; rows change only extraLocations, which take effect at the
    // next start.
    ovratest::NginxServer::Options options_;
    // Kept in the fixture because the lock must outlive the fault function that takes it and still
    // be held while the tool loads.
    std::unique_ptr<QLockFile> heldLock_;
};

TEST_F(OutcomeJournalTest, EachFaultIsToldWithItsCategoryAndCodeInJsonAndInTheJournal)
{
    publishSample();
    // Set before the loop, as startRow clears extraLocations but leaves the root alone.
    options_.root = dir();
    ASSERT_TRUE(nginx_.start(options_)) << nginx_.errorString().toStdString();

    // Makes a fault that restarts nginx with extra location blocks. The text is captured by value
    // because the fault runs long after this call. The settings are not pointed anew, so the
    // server has to come back at the URL that startRow used.
    const auto serve = [](const QString& locations) {
        return [locations](OutcomeJournalTest* t) {
            t->options_.extraLocations = locations;
            ASSERT_TRUE(t->nginx_.start(t->options_)) << t->nginx_.errorString().toStdString();
        };
    };
    using K = repotest::ArchiveItem;
    // Rows that expect a bare failure start with nothing installed. Those that expect
    // served-installed put a copy in place first, by installFirst or, in the rollback row, by a
    // load within the fault.
    const std::vector<Row> rows = {
        {"a first fetch installs", kConfig, false, [](OutcomeJournalTest*) {}, "installed", 0, true},
        {"a second one finds it current", "alpha-model", true, [](OutcomeJournalTest*) {}, "up-to-date", 0, true},
        {"an index the server refuses leaves the installed copy", "alpha-model", true, serve("location = /repo/index.json { return 403; }"),
         "served-installed", static_cast<int>(ovrarepo::OutcomeCategory::TransferStatus), true},
        {"an archive the server does not have", kConfig, false, serve("location ~ ^/repo/zwebaideployjson- { return 404; }"),
         "transfer-status", 404, false},
        {"a server that is not there",
         kConfig,
         false,
         [](OutcomeJournalTest* t) {
             // Listening without naming a port lets the system choose a free one. Closing it again
             // leaves a port where nothing answers, so the connection itself fails.
             QTcpServer probe;
             ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
             const quint16 port = probe.serverPort();
             probe.close();
             t->pointAtRepository(QStringLiteral("http://127.0.0.1:%1/repo/").arg(port));
         },
         "transfer-connect", 0, false},
        {"an index whose bytes are not the signed ones",
         kConfig,
         false,
         [](OutcomeJournalTest* t) {
             // A trailing space leaves the JSON valid, so only the signature over the exact bytes
             // can object. The file is closed, and so written out, when `f` goes out of scope.
             QFile f(t->dir() + "/repo/index.json");
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write(" ");
         },
         "index-signature", 0, false},
        {"an archive with a changed byte",
         kConfig,
         false,
         [](OutcomeJournalTest* t) {
             QByteArray bytes = readFile(t->archiveOf(kConfig));
             // Also stops a row whose archive was not found, as the read would then be too short
             // to index.
             ASSERT_GT(bytes.size(), 10);
             // XOR with a value other than zero always changes the byte: 0x00 becomes 0x55. The
             // size stays as the index names it, so only a hash can tell.
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
             writeFile(t->archiveOf(kConfig), bytes);
         },
         "verify-chunk", 0, false},
        {"an archive cut short",
         kConfig,
         false,
         [](OutcomeJournalTest* t) {
             // The index still names the full size and hashes. One byte less is told as
             // verify-archive, where a changed byte in a file of the right size is verify-chunk.
             const QByteArray bytes = readFile(t->archiveOf(kConfig));
             writeFile(t->archiveOf(kConfig), bytes.left(bytes.size() - 1));
         },
         "verify-archive", 0, false},
        {"an index past its expiry time",
         kConfig,
         false,
         [](OutcomeJournalTest* t) {
             // Packed and signed in the regular way with an expiry one day ago, so the signature
             // holds and the date alone is at fault.
             ovrarepo::RepositoryPublisher::PackOptions options;
             options.privateKeyPaths = QStringList(t->signingKey());
             options.expiresAt = QDateTime::currentDateTimeUtc().addDays(-1);
             const auto packed = ovrarepo::RepositoryPublisher::pack(t->dir() + "/content", t->dir() + "/repo", options);
             ASSERT_TRUE(packed.result.ok()) << packed.result.message.toStdString();
         },
         "index-expired", 0, false},
        {"an archive that unpacks to more than the host allows", kConfig, false,
         [](OutcomeJournalTest* t) { t->deployment().setSetting("repository/maxUnpackedBytes", 16); }, "unpacked-size", 0, false},
        {"an index older than one accepted before",
         "alpha-model",
         false,
         [](OutcomeJournalTest* t) {
             const QString repo = t->dir() + "/repo";
             // Keeps the first index with its signature. The second pack raises the serial, from 1
             // to 2, the load accepts 2, and then the pair for 1 is put back.
             const QByteArray index = readFile(repo + "/index.json");
             const QByteArray signature = readFile(repo + "/index.json.sig");
             const auto packed = ovrarepo::RepositoryPublisher::pack(t->dir() + "/content", repo, t->signingKey(),
                                                                      ovrarepo::ArchiveFormat::TarGz);
             ASSERT_TRUE(packed.result.ok()) << packed.result.message.toStdString();
             const ToolResult accepted = t->tool(QStringList{"load", "alpha"} + t->hostOptions());
             ASSERT_EQ(accepted.exitCode, 0) << accepted.describe();
             writeFile(repo + "/index.json", index);
             // Both files go back together. The old index beside the new signature would be told
             // as index-signature, not as a rollback.
             writeFile(repo + "/index.json.sig", signature);
         },
         "served-installed", static_cast<int>(ovrarepo::OutcomeCategory::IndexRollback), true},
        {"settings that name a key wrongly leave the installed copy", "tnn-runtime", true,
         [](OutcomeJournalTest* t) { t->deployment().setSetting("repository/publicKey", "AAAA"); }, "served-installed",
         static_cast<int>(ovrarepo::OutcomeCategory::SettingsUnusable), true},
        {"settings that name a key wrongly, nothing installed", kConfig, false,
         [](OutcomeJournalTest* t) { t->deployment().setSetting("repository/publicKey", "AAAA"); }, "settings-unusable", 0,
         false},
        {"a signed index that breaks the format",
         kConfig,
         false,
         [](OutcomeJournalTest* t) {
             // These bytes are signed as they stand, so the signature passes and the reader gets
             // as far as an entry that has a version and nothing else.
             repotest::writeSignedIndexBytes(t->dir() + "/repo",
                                             R"({"format": 2, "serial": 99, "packages": {"zwebaideployjson": {"version": "7"}}})",
                                             t->key());
         },
         "index-malformed", 0, false},
        {"a package the index does not list", "tnn-runtime", false,
         [](OutcomeJournalTest* t) { t->resign([](QMap<QString, repotest::Entry>* e) { e->remove("tnn-runtime"); }); },
         "not-in-index", 0, false},
        {"an archive entry that climbs out with ../", kConfig, false,
         [](OutcomeJournalTest* t) { t->replaceArchive(kConfig, {{K::File, "../../escape.txt", "x"}}); }, "unsafe-archive", 0,
         false},
        {"an archive entry with an absolute path", kConfig, false,
         [](OutcomeJournalTest* t) {
             // The absolute path lies within the test's own folder, so the check after the loop
             // can look for the file there.
             t->replaceArchive(kConfig, {{K::File, QFile::encodeName(t->dir() + "/outside/escape.txt"), "x"}});
         },
         "unsafe-archive", 0, false},
        {"a symlink out of the package, then a file through it", kConfig, false,
         [](OutcomeJournalTest* t) {
             // The order matters: the link `d` has to exist before the entry whose path leads
             // through it.
             t->replaceArchive(kConfig, {{K::Symlink, "d", {}, QFile::encodeName(t->dir() + "/outside")},
                                         {K::File, "d/escape.txt", "x"}});
         },
         "unsafe-archive", 0, false},
        {"an archive that is not one, its hashes signed", kConfig, false,
         [](OutcomeJournalTest* t) { t->replaceArchive(kConfig, repotest::randomBytes(5000)); }, "bad-archive", 0, false},
        {"an archive cut short, its hashes signed",
         kConfig,
         false,
         [](OutcomeJournalTest* t) {
             // Half of the real archive, with size and hashes made for that half. The download
             // therefore passes its checks and the failure comes from unpacking.
             const QByteArray whole = readFile(t->archiveOf(kConfig));
             t->replaceArchive(kConfig, whole.left(whole.size() / 2));
         },
         "bad-archive", 0, false},
        {"a repository folder that is not there", kConfig, false,
         [](OutcomeJournalTest* t) { t->pointAtRepository(QUrl::fromLocalFile(t->dir() + "/no-repo").toString()); },
         "transfer-failed", 0, false},
        {"another process holds the package's lock",
         kConfig,
         false,
         [](OutcomeJournalTest* t) {
             // A short wait, so that the row need not sit out the default before the tool gives
             // up.
             t->deployment().setSetting("repository/lockTimeout", 200);
             const QString locks = t->deployment().pluginRoot() + "/.ovra/locks";
             // Nothing has been loaded in this fresh deployment, so the folder may not exist yet,
             // and QLockFile does not create folders.
             ASSERT_TRUE(QDir().mkpath(locks));
             // The file name has to be the package's name with .lock, the one the tool will try to
             // lock.
             t->heldLock_ = std::make_unique<QLockFile>(locks + "/" + kConfig + ".lock");
             ASSERT_TRUE(t->heldLock_->tryLock(0));
         },
         "lock-timeout", 0, false},
        {"an archive that trickles below the least rate",
         kConfig,
         false,
         [serve](OutcomeJournalTest* t) {
             // 100 bytes a second: data keeps coming, too slowly.
             serve("location ~ ^/repo/zwebaideployjson- { limit_rate_after 100; limit_rate 100; }")(t);
             // At 100 bytes a second about 200 arrive in the 2000 ms, where the least rate asks
             // for 200000. The link is never silent, so this is not a stall.
             t->slowLink(2000, 100000);
         },
         "transfer-too-slow", 0, false},
        {"an archive whose bytes stop coming",
         kConfig,
         false,
         [serve](OutcomeJournalTest* t) {
             // One byte a second, after the first hundred: no data for the stall time.
             serve("location ~ ^/repo/zwebaideployjson- { limit_rate_after 100; limit_rate 1; }")(t);
             // Bytes a second apart leave gaps of about 1000 ms, longer than the 600 ms allowed.
             // The least rate is 0, so slowness cannot be the reason told.
             t->slowLink(600, 0);
         },
         "transfer-stall", 0, false},
        {"the store's lock folder is a file",
         kConfig,
         false,
         [](OutcomeJournalTest* t) { writeFile(t->deployment().pluginRoot() + "/.ovra/locks", "not a folder"); },
         "store-error", 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        startRow();
        expectTold(row);
        // Released before the next startRow resets the deployment in which the lock file lies.
        // This runs even when expectTold returned early, and does nothing for rows that took no
        // lock.
        heldLock_.reset();
    }
    // The hostile archives' targets outside the package.
    EXPECT_FALSE(QFileInfo::exists(dir() + "/outside/escape.txt"));
}

// A disk too small for the download and one that fills while it is written:
// tmpfs mounts of the test's own (root only; skipped elsewhere, with why).
TEST_F(OutcomeJournalTest, AFullDiskIsToldWithItsCategoryAndCodeInJsonAndInTheJournal)
{
    publishSample();
    options_.root = dir();
    // Declared outside the rows because the mount must last from the fault through the load that
    // follows it.
    std::unique_ptr<repotest::SmallDisk> disk;
    const std::vector<Row> rows = {
        {"a plug-in root with too little room for the download",
         kConfig,
         false,
         [&disk](OutcomeJournalTest* t) {
             // Less than the margin the client keeps free beside a download.
             disk = std::make_unique<repotest::SmallDisk>(t->deployment().pluginRoot(), 4 << 20);
             // The size above, 4 << 20, is 4 MiB. A skip leaves only this function; expectTold and
             // the loop each look for it afterwards.
             if (!disk->mounted())
                 GTEST_SKIP() << disk->problem().toStdString();
         },
         "no-space", 0, false},
        {"a disk that fills while the download is written",
         kConfig,
         false,
         [&disk](OutcomeJournalTest* t) {
             disk = std::make_unique<repotest::SmallDisk>(t->deployment().pluginRoot() + "/.ovra/partial", 64 << 10);
             // 64 << 10 is 64 KiB, mounted over the folder for partial downloads alone, so the
             // rest of the plug-in root keeps its room.
             if (!disk->mounted())
                 GTEST_SKIP() << disk->problem().toStdString();
             // With the room used up, writing the download fails with ENOSPC, the code the row
             // expects.
             ASSERT_TRUE(disk->fill("filler"));
         },
         "write-failed", ENOSPC, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        startRow();
        expectTold(row);
        // Let go before the next startRow, which resets the deployment the mount sits in.
        disk.reset();
        // Where one mount is refused the next would be as well, so the test ends as skipped.
        if (IsSkipped())
            return;
    }
}

// On a slow link the progress lines move with the bytes received and tell
// apart those already checked against the index: the archive's one chunk is
// verified only once it is whole.
TEST_F(OutcomeJournalTest, ProgressOnASlowLinkShowsTheBytesVerifiedBesideThoseReceived)
{
    publishSample();
    const repotest::Entry beta = repotest::publishedEntry(dir() + "/repo", "beta-model");
    // With two chunks the first would count as verified halfway, and the pattern's "0 B verified"
    // could miss the lines in between.
    ASSERT_EQ(beta.chunks.size(), 1);
    options_.root = dir();
    // About three seconds for the archive: a progress line at two.
    options_.extraLocations = QStringLiteral("location ~ ^/repo/beta-model- { limit_rate %1; }").arg(beta.size / 3 + 1);
    // For an archive of 30000 bytes the rate is 30000 / 3 + 1 = 10001 bytes a second, just under
    // three seconds. The 1 also keeps the rate from being 0, which nginx takes as no limit.
    ASSERT_TRUE(nginx_.start(options_)) << nginx_.errorString().toStdString();
    pointAtRepository(nginx_.url("/repo/"));

    const ToolResult r = tool(QStringList{"load"} + hostOptions() + QStringList{"beta"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const QRegularExpression midway(QStringLiteral("beta-model: [0-9.]+ KiB of [0-9.]+ KiB \\(([0-9]+)%\\), 0 B verified\n"));
    bool seen = false;
    for (auto it = midway.globalMatch(r.errText()); it.hasNext();) {
        const int percent = it.next().captured(1).toInt();
        // 0% would show nothing received and 100% could be the end of the transfer. Only a value
        // between them proves that received and verified bytes are told apart.
        seen = seen || (percent > 0 && percent < 100);
    }
    EXPECT_TRUE(seen) << "no line of bytes received and not yet verified: " << r.describe();

    // On a terminal, the bar's cells of bytes received and not yet verified.
    const ToolResult removed = tool({"remove", "--settings", deployment().settingsFile(), "beta-model"});
    // If the package were still installed, the second load would find it current and there would
    // be no transfer to draw.
    ASSERT_EQ(removed.exitCode, 0) << removed.describe();
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.isOpen());
    runner().setEnv("TERM", "xterm");
    // Only standard error goes to the terminal, as that is where progress is written. It is set
    // back right after the run, so later commands are captured again.
    runner().setStderrFile(terminal.slaveName());
    const ToolResult drawn = tool(QStringList{"load"} + hostOptions() + QStringList{"beta"});
    runner().setStderrFile(QString());
    ASSERT_EQ(drawn.exitCode, 0) << drawn.describe();
    const QString frames = QString::fromUtf8(terminal.readAvailable());
    // Matches a bar of dashes followed only by blanks, such as [----      ]: some bytes received,
    // none drawn as verified.
    EXPECT_TRUE(frames.contains(QRegularExpression("beta-model +\\[-+ *\\]"))) << frames.toStdString();
}

// The journal's lines name the versions, the bytes and the operation of the
// tool's commands too, and `history` filters them by package and date.
TEST_F(OutcomeJournalTest, HistoryShowsUpdatesAndRemovalsAndFiltersByPackageAndDate)
{
    publishSample();
    const ToolResult loaded = tool(QStringList{"load", "alpha"} + hostOptions());
    ASSERT_EQ(loaded.exitCode, 0) << loaded.describe();
    const ToolResult removed = tool({"remove", "--settings", deployment().settingsFile(), "tnn-runtime"});
    ASSERT_EQ(removed.exitCode, 0) << removed.describe();
    // The package was just removed, so the update has to install it again and records that under
    // its own operation.
    const ToolResult updated =
        tool({"update", "--json", "--settings", deployment().settingsFile(), "--key-file", deployment().keyFile(), "alpha"});
    EXPECT_EQ(updated.exitCode, 0) << updated.describe();

    const QJsonArray all = history().json().value("events").toArray();
    // Each event becomes "operation package category", so the checks below do not depend on the
    // order in which the packages were fetched.
    QStringList seen;
    for (const QJsonValue& v : all) {
        const QJsonObject o = v.toObject();
        seen.append(o.value("operation").toString() + " " + o.value("package").toString() + " " + o.value("category").toString());
    }
    EXPECT_TRUE(seen.contains("fetch tnn-runtime installed")) << seen.join(", ").toStdString();
    EXPECT_TRUE(seen.contains("remove tnn-runtime removed")) << seen.join(", ").toStdString();
    EXPECT_TRUE(seen.contains("update tnn-runtime installed")) << seen.join(", ").toStdString();
    for (const QJsonValue& v : all) {
        const QJsonObject o = v.toObject();
        if (o.value("operation") == "fetch" && o.value("package") == "tnn-runtime") {
            // Nothing was installed before, so there is no version to come from. The field must be
            // present as null: isNull is false for one that is missing.
            EXPECT_TRUE(o.value("from").isNull());
            EXPECT_FALSE(o.value("to").toString().isEmpty());
            EXPECT_GT(o.value("bytesFetched").toDouble(), 0);
        }
    }

    const QJsonArray one = history({"tnn-runtime"}).json().value("events").toArray();
    // Its fetch, its removal and its update, and no event of the other packages.
    EXPECT_EQ(one.size(), 3);
    EXPECT_TRUE(history({"--since", "2999-01-01"}).json().value("events").toArray().isEmpty());
    // A date before all events filters nothing out. The equal count also shows that `history` adds
    // no event of its own.
    EXPECT_EQ(history({"--since", "2000-01-01"}).json().value("events").toArray().size(), all.size());
    // A date that cannot be read is a usage error, with status 2, and not an empty list.
    EXPECT_EQ(history({"--since", "yesterday"}).exitCode, 2);

}

// People at a terminal get a table; a pipe gets one line per event with
// every field in a fixed place, as scripts read it.
TEST_F(OutcomeJournalTest, HistoryIsATableOnATerminalAndStableLinesInAPipe)
{
    publishSample();
    const ToolResult loaded = tool(QStringList{"load", "alpha"} + hostOptions());
    ASSERT_EQ(loaded.exitCode, 0) << loaded.describe();
    const ToolResult removed = tool({"remove", "--settings", deployment().settingsFile(), "tnn-runtime"});
    ASSERT_EQ(removed.exitCode, 0) << removed.describe();
    // Without --json, which history() would add, as the plain output is what is tested here.
    const QStringList arguments{"history", "--settings", deployment().settingsFile(), "tnn-runtime"};
    const QJsonArray events = history({"tnn-runtime"}).json().value("events").toArray();
    // The fetch by the load, then the removal.
    ASSERT_EQ(events.size(), 2);

    const ToolResult piped = tool(arguments);
    ASSERT_EQ(piped.exitCode, 0) << piped.describe();
    // The newline after the last event would otherwise yield an empty extra line and upset the
    // count.
    const QStringList lines = piped.outText().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), events.size()) << piped.describe();
    for (int i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines.at(i).toStdString());
        const QJsonObject e = events.at(i).toObject();
        // Empty parts are kept here, unlike for the lines, so that an empty field still holds its
        // place.
        const QStringList fields = lines.at(i).split('\t');
        ASSERT_EQ(fields.size(), 12);
        // Null is written as a dash. Numbers have no decimals and no exponent: 1234567 stays
        // 1234567, where the default format would give 1.23457e+06.
        const auto shown = [](const QJsonValue& v) {
            return v.isNull() ? QStringLiteral("-") : v.isDouble() ? QString::number(v.toDouble(), 'f', 0) : v.toString();
        };
        EXPECT_EQ(fields.at(0), e.value("time").toString());
        EXPECT_EQ(fields.at(1), e.value("operation").toString());
        EXPECT_EQ(fields.at(2), "tnn-runtime");
        EXPECT_EQ(fields.at(3), shown(e.value("from")));
        EXPECT_EQ(fields.at(4), shown(e.value("to")));
        EXPECT_EQ(fields.at(5), e.value("category").toString());
        EXPECT_EQ(fields.at(6), shown(e.value("code")));
        EXPECT_EQ(fields.at(7), shown(e.value("bytesFetched")));
        EXPECT_EQ(fields.at(8), shown(e.value("bytesReused")));
        EXPECT_EQ(fields.at(9), shown(e.value("durationMs")));
        EXPECT_EQ(fields.at(10), shown(e.value("place")));
        EXPECT_EQ(fields.at(11), shown(e.value("message")));
    }
    EXPECT_TRUE(lines.at(0).startsWith(events.at(0).toObject().value("time").toString() + "\tfetch\ttnn-runtime\t-\t"));

    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.isOpen());
    // The arguments are the same as for the pipe; only the kind of standard output differs, and it
    // decides the layout.
    runner().setStdoutFile(terminal.slaveName());
    const ToolResult table = tool(arguments);
    runner().setStdoutFile(QString());
    ASSERT_EQ(table.exitCode, 0) << table.describe();
    const QString drawn = QString::fromUtf8(terminal.readAvailable());
    EXPECT_TRUE(drawn.startsWith("TIME (UTC)")) << drawn.toStdString();
    EXPECT_TRUE(drawn.contains("remove")) << drawn.toStdString();
    // Tabs belong to the form for scripts; the table must line up its columns without them.
    EXPECT_FALSE(drawn.contains('\t')) << drawn.toStdString();
}

} // namespace
} // namespace tooltest
