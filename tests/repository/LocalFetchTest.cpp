// Whole fetches from file:// repositories, without a server: formats,
// current copies, new versions, untrusted indexes, hostile archives, bad
// names, crashed staging and abandoned locks.
#include "RepoTestKit.h"

#include "publisher/RepositoryPublisher.h"
#include "repository/RepositoryPackageSource.h"
#include "repository/transport/RepositorySettings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <unistd.h>

using namespace repotest;
using ovrarepo::ArchiveFormat;
using ovrarepo::RepositoryPackageSource;

// Runs whole fetches through RepositoryPackageSource and checks what ends up on disk. SetUp makes
// a key and writes the first version of the package under content_/pkg, but publishes nothing, so
// each test first publishes or hand-writes the repository it needs in repo_. A fetch then installs
// into root_, where the source also keeps its own state under .ovra, and the test compares the
// installed tree with the published one. Sources are cheap to recreate over the same root_, so
// tests use a new one where a later fetch must work from what an earlier one left on disk.
class LocalFetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        content_ = tmp_.path() + "/content";
        repo_ = tmp_.path() + "/repo";
        root_ = tmp_.path() + "/plugins";
        // old-only.txt is in this version and not in the next, so an update that merges into the
        // old folder instead of replacing it leaves a file that the tree comparison catches.
        v1_ = {{"model.bin", randomBytes(200000)}, {"conf/run.json", "{\"v\":1}"}, {"old-only.txt", "old"}};
        writeTree(content_ + "/pkg", v1_);
    }
    // An empty URL stands for the repository in repo_. Each call builds a new object over the same
    // root_, so nothing carries over from an earlier fetch in the object itself.
    std::unique_ptr<RepositoryPackageSource> source(const QUrl& url = QUrl())
    {
        return std::make_unique<RepositoryPackageSource>(root_, settingsFor(url.isEmpty() ? QUrl::fromLocalFile(repo_) : url, key_));
    }
    // `packages` names what the test expects to be installed; pass an empty list when nothing may
    // be there.
    void expectClean(const QStringList& packages)
    {
        EXPECT_EQ(leftovers(root_, packages), QStringList());
    }

    // Removes its folder when destroyed. Content, repository, keys and plug-in root all lie below
    // it, so tests need no cleanup of their own.
    QTemporaryDir tmp_;
    Key key_;
    QString content_;
    QString repo_;
    QString root_;
    Tree v1_;
};

TEST_F(LocalFetchTest, InstallsEachArchiveFormatAndRecordsItOutsideThePackage)
{
    for (ArchiveFormat format : {ArchiveFormat::TarGz, ArchiveFormat::TarZst, ArchiveFormat::Zip}) {
        SCOPED_TRACE(static_cast<int>(format));
        // Both go before each format: a package and record left by the previous round could let
        // the fetch succeed without unpacking the new archive.
        QDir(root_).removeRecursively();
        QDir(repo_).removeRecursively();
        publish(content_, repo_, key_, format);
        auto src = source();
        const FetchOutcome out = fetchAndWait(*src, "pkg");
        ASSERT_TRUE(out.ok) << out.error.toStdString();
        EXPECT_GT(out.progressCalls, 0);
        EXPECT_EQ(readTree(root_ + "/pkg"), v1_) << "the package folder holds the package's files only";
        EXPECT_TRUE(QFileInfo::exists(root_ + "/.ovra/records/pkg.json"));
        expectClean({"pkg"});
    }
}

TEST_F(LocalFetchTest, CurrentCopyIsNotDownloadedAgain)
{
    publish(content_, repo_, key_);
    ASSERT_TRUE(fetchAndWait(*source(), "pkg").ok);
    // Without its archive the repository can only answer from the record.
    ASSERT_TRUE(QFile::remove(repo_ + '/' + publishedEntry(repo_, "pkg").file));
    const FetchOutcome out = fetchAndWait(*source(), "pkg");
    EXPECT_TRUE(out.ok) << out.error.toStdString();
    // No progress call means no transfer took place; a real install reports at least one, as the
    // archive format test checks.
    EXPECT_EQ(out.progressCalls, 0);
    EXPECT_EQ(readTree(root_ + "/pkg"), v1_);
    expectClean({"pkg"});
}

TEST_F(LocalFetchTest, NewVersionReplacesTheOldOneWhole)
{
    publish(content_, repo_, key_);
    auto src = source();
    ASSERT_TRUE(fetchAndWait(*src, "pkg").ok);
    // Without this, old-only.txt would still be in the content folder and be published as part of
    // the second version.
    QDir(content_ + "/pkg").removeRecursively();
    const Tree v2{{"model.bin", randomBytes(1000)}, {"conf/run.json", "{\"v\":2}"}, {"new-only.txt", "new"}};
    writeTree(content_ + "/pkg", v2);
    publish(content_, repo_, key_);
    const FetchOutcome out = fetchAndWait(*source(), "pkg");
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    // Equality covers both directions: old-only.txt must be gone and new-only.txt present.
    // model.bin shrinks from 200000 to 1000 bytes, so an overwrite that kept the old tail would
    // fail here too.
    EXPECT_EQ(readTree(root_ + "/pkg"), v2);
    expectClean({"pkg"});
}

TEST_F(LocalFetchTest, UntrustedIndexIsRefusedAndAnInstalledCopyStays)
{
    publish(content_, repo_, key_); // serial 1
    const QString serial1 = tmp_.path() + "/serial1";
    QDir().mkpath(serial1);
    // This pair stays correctly signed by key_, so when the last row puts it back, its age is the
    // one thing left to refuse it for.
    QFile::copy(repo_ + "/index.json", serial1 + "/index.json");
    QFile::copy(repo_ + "/index.json.sig", serial1 + "/index.json.sig");
    const Key stranger = makeKey(tmp_.path(), "stranger");

    struct Row {
        const char* what;
        // Runs after the root has accepted serial 2, and changes the repository only, never the
        // installed copy.
        std::function<void()> spoil;
        const char* reason;
    };
    const Row rows[] = {
        {"index changed after signing",
         [&] {
             QFile f(repo_ + "/index.json");
             ASSERT_TRUE(f.open(QIODevice::ReadOnly));
             QByteArray b = f.readAll();
             f.close();
             // One extra space after the key leaves the JSON with the same values but different
             // bytes, so the row fails on the signature and not on parsing.
             b.replace("\"serial\"", "\"serial\" ");
             writeTree(repo_, {{"index.json", b}});
         },
         "not signed"},
        {"signature of another key", [&] { writeIndex(repo_, 5, {{"pkg", publishedEntry(serial1, "pkg")}}, stranger); }, "not signed"},
        {"signature not Base64", [&] { writeTree(repo_, {{"index.json.sig", "%%%"}}); }, "not signed"},
        {"signature missing", [&] { QFile::remove(repo_ + "/index.json.sig"); }, "not found"},
        {"index rolled back to serial 1", [&] {
             // QFile::copy does not overwrite an existing file, so the serial 2 pair has to be
             // removed first.
             QFile::remove(repo_ + "/index.json");
             QFile::remove(repo_ + "/index.json.sig");
             QFile::copy(serial1 + "/index.json", repo_ + "/index.json");
             QFile::copy(serial1 + "/index.json.sig", repo_ + "/index.json.sig");
         },
         "older than serial 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Clearing the root also drops the serial the previous row had it accept; otherwise the
        // new repository, which starts at serial 1, could itself look rolled back.
        QDir(root_).removeRecursively();
        QDir(repo_).removeRecursively();
        publish(content_, repo_, key_); // serial 1 again, in a new repo
        publish(content_, repo_, key_); // serial 2
        ASSERT_TRUE(fetchAndWait(*source(), "pkg").ok); // accepts serial 2 for this root
        const Tree installed = readTree(root_ + "/pkg");
        row.spoil();

        // Installed: the copy is served, untouched.
        FetchOutcome out = fetchAndWait(*source(), "pkg");
        EXPECT_TRUE(out.ok) << out.error.toStdString();
        EXPECT_EQ(readTree(root_ + "/pkg"), installed);
        // Not installed: refused with the reason.
        QDir(root_ + "/pkg").removeRecursively();
        // Just the package folder was deleted. The state beside it stays, and the rollback row
        // depends on that: the source must still know serial 2 to call serial 1 older.
        out = fetchAndWait(*source(), "pkg");
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.error.contains(row.reason)) << out.error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg"));
        expectClean({});
    }
}

TEST_F(LocalFetchTest, HostileArchiveInstallsNothing)
{
    QDir().mkpath(repo_);
    // The harmless file comes before the symlink, so unpacking may already have begun when the bad
    // entry is met; fine.txt must not stay behind either.
    writeArchive(repo_ + "/pkg-1.tar.gz", {{ArchiveItem::File, "fine.txt", "x", {}}, {ArchiveItem::Symlink, "evil", {}, "../../../etc"}});
    // The index is signed with the right key and describes this very archive, so the refusal has
    // to come from the archive's contents.
    writeIndex(repo_, 1, {{"pkg", entryFor(repo_, "pkg-1.tar.gz", "1")}}, key_);
    const FetchOutcome out = fetchAndWait(*source(), "pkg");
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.error.contains("symlink")) << out.error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg"));
    expectClean({});
}

TEST_F(LocalFetchTest, MissingRepositoryServesAnInstalledCopyOnly)
{
    publish(content_, repo_, key_);
    ASSERT_TRUE(fetchAndWait(*source(), "pkg").ok);
    const QUrl gone = QUrl::fromLocalFile(tmp_.path() + "/no-such-repo");
    EXPECT_TRUE(fetchAndWait(*source(gone), "pkg").ok);
    EXPECT_EQ(readTree(root_ + "/pkg"), v1_);
    // "other" was never installed, so there is no copy to fall back on and the repository's own
    // error must come through.
    const FetchOutcome missing = fetchAndWait(*source(gone), "other");
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.error.contains("does not exist")) << missing.error.toStdString();
    expectClean({"pkg"});
}

TEST_F(LocalFetchTest, RefusesBadNamesUnknownPackagesAndUnusableSettings)
{
    publish(content_, repo_, key_);
    auto src = source();
    // In turn: no name, a path that climbs out of the root, a path with a separator, and the
    // folder in which the source keeps its own state.
    for (const char* name : {"", "../pkg", "a/b", ".ovra"}) {
        SCOPED_TRACE(name);
        const FetchOutcome out = fetchAndWait(*src, name);
        EXPECT_FALSE(out.ok);
    }
    const FetchOutcome unknown = fetchAndWait(*src, "nothere");
    EXPECT_FALSE(unknown.ok);
    EXPECT_TRUE(unknown.error.contains("does not offer")) << unknown.error.toStdString();

    // Each row breaks one thing in settings that otherwise work. Keys are counted from 1 in the
    // messages, and one bad key refuses the settings even beside a good one: the appended 31-byte
    // key is reported as the 2nd.
    const struct {
        const char* what;
        std::function<void(ovrarepo::RepositorySettings&)> spoil;
        const char* reason; // the named key and why
    } unusable[] = {
        {"short key", [](ovrarepo::RepositorySettings& s) { s.publicKeys[0].chop(1); },
         "[repository] publicKey: the 1st key is not 32 bytes"},
        {"a short key beside a good one", [](ovrarepo::RepositorySettings& s) { s.publicKeys.append(QByteArray(31, 'k')); },
         "[repository] publicKey: the 2nd key is not 32 bytes"},
        {"no key", [](ovrarepo::RepositorySettings& s) { s.publicKeys.clear(); }, "[repository] publicKey is missing"},
        {"ftp url", [](ovrarepo::RepositorySettings& s) { s.url = QUrl("ftp://127.0.0.1/repo"); },
         "[repository] url=ftp://127.0.0.1/repo is not a file:, http: or https: URL"},
        {"no package-name rule", [](ovrarepo::RepositorySettings& s) { s.isValidPackageName = nullptr; }, "package-name rule"},
    };
    for (const auto& row : unusable) {
        SCOPED_TRACE(row.what);
        // Built anew for each row, so that one row's damage does not reach the next.
        ovrarepo::RepositorySettings s = settingsFor(QUrl::fromLocalFile(repo_), key_);
        row.spoil(s);
        // Construction accepts the broken settings; the error is expected from the fetch.
        RepositoryPackageSource bad(root_, s);
        const FetchOutcome out = fetchAndWait(bad, "pkg");
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.error.contains(row.reason)) << out.error.toStdString();
    }
    expectClean({});
}

TEST_F(LocalFetchTest, StagingLeftByACrashIsRemovedAtStart)
{
    writeTree(root_ + "/.ovra/staging/pkg.Ab12Cd", {{"half.bin", "half"}});
    // What an older client let in: a name that is not text.
    const QByteArray raw = QFile::encodeName(root_ + "/.ovra/staging/pkg.Ab12Cd/") + "bad\xff\x01";
    // The byte 0xff is not valid UTF-8, so a QString path cannot carry this name and the folder is
    // made with the POSIX call. A cleanup that lists names as QString could miss it and then fail
    // to remove its parent.
    ASSERT_EQ(::mkdir(raw.constData(), 0755), 0);
    writeTree(root_ + "/.ovra/staging/pkg.Zz99Yy", {{"x", "x"}});
    ASSERT_EQ(::mkdir((QFile::encodeName(root_ + "/.ovra/staging/pkg.Zz99Yy/") + "\xfe").constData(), 0755), 0);
    publish(content_, repo_, key_);
    auto src = source();
    // Checked before any fetch, so the removal must already have happened while the source was
    // constructed.
    EXPECT_EQ(leftovers(root_, {}), QStringList());
    ASSERT_TRUE(fetchAndWait(*src, "pkg").ok);
    expectClean({"pkg"});
}

// Writes a lock file with `content`, last modified `ageSeconds` ago.
void writeLockFile(const QString& path, const QByteArray& content, qint64 ageSeconds)
{
    // The lock is planted before a source exists for this root, so its folder has to be made here.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(content), content.size());
    ASSERT_TRUE(f.flush()); // else closing writes, and the time is now again
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime));
}

TEST_F(LocalFetchTest, AbandonedLockFileIsTakenOverAndALiveOrFreshOneIsWaitedFor)
{
    publish(content_, repo_, key_);
    const QString lockPath = root_ + "/.ovra/locks/pkg.lock";
    // 2 * 24 * 3600 = 172800 seconds.
    constexpr qint64 kTwoDays = 2 * 24 * 3600;
    struct Row {
        const char* what;
        QByteArray content;
        qint64 ageSeconds;
        bool heldOpen; // a live owner holds it (flock, as QLockFile does)
        bool installs;
    };
    // Content alone does not decide: the same empty file is taken over at 172800 seconds, but
    // waited for when it is new or when a process holds it.
    const Row rows[] = {
        {"empty, two days old", "", kTwoDays, false, true},
        {"bytes that are no lock, an hour old", QByteArray("\x01\x02 no pid\n", 11), 3600, false, true},
        {"larger than any lock", QByteArray(100000, 'x'), kTwoDays, false, true},
        {"empty, just created: its creator may still write its pid", "", 0, false, false},
        {"empty and old, but held by a live process", "", kTwoDays, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QDir(root_).removeRecursively();
        writeLockFile(lockPath, row.content, row.ageSeconds);
        int holder = -1;
        if (row.heldOpen) {
            // flock locks belong to the open file description, so this separate open conflicts
            // with the source's own even within one process, and the test can play the live owner.
            holder = ::open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        ovrarepo::RepositorySettings s = settingsFor(QUrl::fromLocalFile(repo_), key_);
        // Rows that must not install wait this long before they fail, so it is kept short.
        s.lockTimeoutMs = 300;
        RepositoryPackageSource src(root_, s);
        const FetchOutcome out = fetchAndWait(src, "pkg");
        // Closing drops the flock, so it must not happen before the fetch has ended.
        if (holder >= 0)
            ::close(holder);
        EXPECT_EQ(out.ok, row.installs) << out.error.toStdString();
        if (row.installs) {
            EXPECT_EQ(readTree(root_ + "/pkg"), v1_);
            EXPECT_FALSE(QFileInfo::exists(lockPath)) << "the lock outlived the install";
        } else {
            EXPECT_TRUE(out.error.contains("longer than")) << out.error.toStdString();
            EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg"));
            EXPECT_TRUE(QFileInfo::exists(lockPath)) << "a lock that may be live was removed";
        }
    }
}
