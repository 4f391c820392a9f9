// Removing a package from the store: a removal killed at any point leaves
// the package whole or absent and the next run deletes what it left; an
// ordinary user removes and replaces packages with read-only folders, and a
// removal reports success only when nothing of the package remains.
//
// The removals run in repository_store_child, as root or, where this process
// may switch to one, as the unprivileged user "nobody" (root ignores the
// permission bits that stop everyone else).
#include "ReachableCopy.h"
#include "RepoTestKit.h"

#include "repository/store/PackageStore.h"
#include "repository/RepositoryPackageSource.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace repotest;

namespace {

struct ChildResult {
    bool ran = false;
    bool killed = false; // died of SIGKILL
    int exitCode = -1;
    QString output;
};

// Runs repository_store_child (or `executable`, a copy of it) with `args`,
// as `uid`/`gid` when given (set between fork and exec), with `extraEnv`
// ("NAME=value") added to this process's environment, and waits at most
// 30 s for it (then kills it by its pid).
ChildResult runStoreChild(const QStringList& args, uid_t uid = uid_t(-1), gid_t gid = gid_t(-1),
                          const QString& executable = QString(OVRA_STORE_CHILD), const QByteArray& extraEnv = {})
{
    ChildResult r;
    std::vector<QByteArray> storage{QFile::encodeName(executable)};
    for (const QString& a : args)
        storage.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    for (QByteArray& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is made before the fork: nothing that allocates after.
    QByteArray extra = extraEnv;
    std::vector<char*> envp;
    const QByteArray extraName = extra.left(extra.indexOf('=') + 1);
    for (char** e = environ; *e != nullptr; ++e) {
        if (extraName.isEmpty() || !QByteArray(*e).startsWith(extraName))
            envp.push_back(*e);
    }
    if (!extra.isEmpty())
        envp.push_back(extra.data());
    envp.push_back(nullptr);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return r;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return r;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        if (gid != gid_t(-1) && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0))
            ::_exit(3);
        if (uid != uid_t(-1) && ::setuid(uid) != 0)
            ::_exit(3);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(4);
    }
    ::close(pipeFds[1]);
    const timespec start = [] {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }();
    QByteArray out;
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsedMs > 30000) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // EOF: the child is gone
        out.append(buf, int(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.ran = true;
    r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.output = QString::fromLocal8Bit(out).trimmed();
    return r;
}

class PackageRemovalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        root_ = tmp_.path() + "/plugins";
        // Enough entries that a removal killed at varied points dies inside
        // the deletion, in folders of their own.
        for (int i = 0; i < 120; ++i)
            tree_.insert(QStringLiteral("part%1/file%2.bin").arg(i % 6).arg(i), randomBytes(64));
        tree_.insert("version.txt", "1");
    }

    // Installs `tree_` as "pkg" through the store, with its record.
    void install(const Tree& tree)
    {
        const ovrarepo::PackageStore store(root_);
        ASSERT_TRUE(store.prepare().ok());
        QString staging;
        ASSERT_TRUE(store.makeStaging("pkg", &staging).ok());
        writeTree(staging, tree);
        ovrarepo::IndexEntry entry;
        entry.version = "1";
        entry.file = "pkg-1.tar.gz";
        entry.sha256 = QString(64, 'a');
        ASSERT_TRUE(store.install("pkg", staging, entry).ok());
        QDir(staging).removeRecursively();
        ASSERT_EQ(readTree(root_ + "/pkg"), tree);
    }

    // What a run of the client at start does with what a dead one left.
    void nextRun()
    {
        ovrarepo::RepositoryPackageSource source(root_, settingsFor(QUrl::fromLocalFile(tmp_.path() + "/repo"), key_));
    }

    QTemporaryDir tmp_;
    Key key_;
    QString root_;
    Tree tree_;
};

TEST_F(PackageRemovalTest, RemovalKilledAnywhereLeavesThePackageWholeOrAbsent)
{
    const char* const points[] = {"unrecorded", "trashed", "deleting:1", "deleting:9", "deleting:40", "deleting:100"};
    for (const char* point : points) {
        SCOPED_TRACE(point);
        QDir(root_).removeRecursively();
        install(tree_);
        const ChildResult killed = runStoreChild({root_, "pkg", "remove", QStringLiteral("--kill-at=") + point});
        ASSERT_TRUE(killed.ran);
        EXPECT_TRUE(killed.killed) << killed.output.toStdString();

        const ovrarepo::PackageStore store(root_);
        if (store.isInstalled("pkg"))
            EXPECT_EQ(readTree(root_ + "/pkg"), tree_) << "a part of the package still counts as installed";
        else
            EXPECT_FALSE(QFileInfo(root_ + "/pkg").isSymLink() || QFileInfo::exists(root_ + "/pkg"));

        nextRun();
        EXPECT_EQ(leftovers(root_, store.isInstalled("pkg") ? QStringList{"pkg"} : QStringList()), QStringList())
            << "the next run should have deleted what the killed removal left";
        const ChildResult again = runStoreChild({root_, "pkg", "remove"});
        EXPECT_EQ(again.exitCode, 0) << again.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg"));
        EXPECT_FALSE(QFileInfo::exists(store.recordPath("pkg")));
    }
}

// Killed once its record went but before its folder left: the package must
// not stay for good as one "installed by other means" that nothing removes.
TEST_F(PackageRemovalTest, RemovalKilledAfterItsRecordWentIsCompletedByTheNextRun)
{
    for (const char* point : {"journaled-removal", "unrecorded"}) {
        SCOPED_TRACE(point);
        QDir(root_).removeRecursively();
        install(tree_);
        const ChildResult killed = runStoreChild({root_, "pkg", "remove", QStringLiteral("--kill-at=") + point});
        ASSERT_TRUE(killed.ran);

        nextRun();
        const ovrarepo::PackageStore store(root_);
        EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg")) << "the removal was not completed";
        EXPECT_FALSE(QFileInfo::exists(store.recordPath("pkg")));
        EXPECT_EQ(leftovers(root_, {}), QStringList());
        EXPECT_EQ(QDir(root_ + "/.ovra/records").entryList(QDir::Files | QDir::Hidden), QStringList())
            << "nothing of the removal stays in the records";
    }
}

// Gives `dir` and everything below it to `uid`/`gid`.
void chownTree(const QString& dir, uid_t uid, gid_t gid)
{
    ASSERT_EQ(::lchown(QFile::encodeName(dir).constData(), uid, gid), 0);
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        ASSERT_EQ(::lchown(QFile::encodeName(it.next()).constData(), uid, gid), 0) << it.filePath().toStdString();
}

// The same, with the removals run as the unprivileged user "nobody"; skipped
// where this process cannot switch to it. That user runs a copy of the child
// it can reach (the build tree may lie below a folder only its owner may
// enter), and the plug-in root must be within its reach too. The files go
// back to root at the end, so that the temporary folder can be deleted
// whatever happened.
class UnprivilegedRemovalTest : public PackageRemovalTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the test runs unprivileged already, but cannot give files to another user";
        const passwd* pw = ::getpwnam("nobody");
        if (pw == nullptr || pw->pw_uid == 0)
            GTEST_SKIP() << "there is no user \"nobody\" to switch to";
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        PackageRemovalTest::SetUp();
        if (!ovratest::ReachableCopy::reachable(tmp_.path(), uid_, gid_)) {
            const QString where = tmp_.path();
            uid_ = 0;
            GTEST_SKIP() << "the temporary folder " << where.toStdString()
                         << " is out of reach of \"nobody\" (set TMPDIR to a folder every user may enter)";
        }
        child_ = std::make_unique<ovratest::ReachableCopy>(QString(OVRA_STORE_CHILD), uid_, gid_);
        if (!child_->isValid()) {
            uid_ = 0;
            GTEST_SKIP() << "no copy of the child for \"nobody\": " << child_->reason().toStdString();
        }
    }
    void TearDown() override
    {
        if (uid_ != 0)
            chownTree(tmp_.path(), 0, 0);
    }
    ChildResult runAsUser(const QStringList& args)
    {
        chownTree(tmp_.path(), uid_, gid_);
        return runStoreChild(args, uid_, gid_, child_->executable(), child_->environment());
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::unique_ptr<ovratest::ReachableCopy> child_;
};

TEST_F(UnprivilegedRemovalTest, OrdinaryUserRemovesAndReplacesAPackageWithReadOnlyFolders)
{
    struct Row {
        const char* what;
        QStringList command;
        bool installedAfter; // "pkg" is there (the new version) afterwards
    };
    const Row rows[] = {
        {"remove", {"remove"}, false},
        {"replace with a new version", {"replace", "2"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QDir(root_).removeRecursively();
        install(tree_);
        // Read-only folders, one of them not even listable, as an archive
        // may make them.
        ASSERT_EQ(::chmod(QFile::encodeName(root_ + "/pkg/part1").constData(), 0555), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(root_ + "/pkg/part2").constData(), 0311), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(root_ + "/pkg").constData(), 0555), 0);

        const ChildResult r = runAsUser(QStringList{root_, "pkg"} + row.command);
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
        const ovrarepo::PackageStore store(root_);
        if (row.installedAfter) {
            EXPECT_EQ(readTree(root_ + "/pkg"), (Tree{{"version.txt", "2"}}));
            QString version, sha;
            EXPECT_TRUE(store.readRecord("pkg", &version, &sha));
            EXPECT_EQ(version, "2");
        } else {
            EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg"));
            EXPECT_FALSE(QFileInfo::exists(store.recordPath("pkg")));
        }
        EXPECT_EQ(leftovers(root_, row.installedAfter ? QStringList{"pkg"} : QStringList()), QStringList())
            << "the old version stayed behind";
        chownTree(tmp_.path(), 0, 0);
    }
}

TEST_F(UnprivilegedRemovalTest, RemovalThatCannotDeleteEverythingFailsAndSaysWhatRemains)
{
    install(tree_);
    // A folder of someone else's that this user may not change: its entries
    // cannot be deleted, whatever the remover does with its own folders.
    chownTree(tmp_.path(), uid_, gid_);
    ASSERT_EQ(::lchown(QFile::encodeName(root_ + "/pkg/part3").constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(root_ + "/pkg/part3").constData(), 0755), 0);

    const ChildResult r =
        runStoreChild({root_, "pkg", "remove"}, uid_, gid_, child_->executable(), child_->environment());
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.exitCode, 1) << r.output.toStdString();
    EXPECT_TRUE(r.output.contains("remain")) << r.output.toStdString();
    // Absent as a package: nothing counts as installed, the rest is in the trash.
    const ovrarepo::PackageStore store(root_);
    EXPECT_FALSE(store.isInstalled("pkg"));
    EXPECT_EQ(store.packagesInTrash(), QStringList{"pkg"});
}

} // namespace
