// An install's promise across a power cut, on the power-cut simulator: a
// plug-in root holds version 1 of a package (a large weights file, small
// files, a symlink); an update to version 2, a first install or a removal
// runs in a second process and the power is cut at one of the install's
// steps or at a random moment; the file system is mounted again from what
// was synced. The package is then complete version 1 or complete version 2
// (every file, and the manifest when it names the recorded archive), never a
// record whose files differ from it; and the next fetch installs cleanly,
// leaving nothing behind.
//
// The suite cuts 20 updates (and a few first installs and removals);
// POWERCUT_CUTS=N cuts N updates, and N/4 of each of the others
// (POWERCUT_SEED picks other moments).
#include "FolderState.h"
#include "PowerCutControl.h"
#include "PowerCutMount.h"

#include "EventLoopWait.h"
#include "FetchChildProcess.h"
#include "RepoTestKit.h"

#include "repository/store/FileManifest.h"
#include "repository/store/PackageStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <random>

using namespace repotest;
using powercut::FolderState;
using powercut::PowerCutMount;

namespace {

constexpr int kSuiteCuts = 20;

int updateCuts()
{
    const int n = qEnvironmentVariableIntValue("POWERCUT_CUTS");
    return n > 0 ? n : kSuiteCuts;
}

unsigned seed()
{
    bool ok = false;
    const unsigned s = qEnvironmentVariable("POWERCUT_SEED").toUInt(&ok);
    return ok ? s : 2027u;
}

// Where the power goes: at the Nth time an install step is reached, or a
// moment after the start.
struct Cut {
    QString step; // empty: after `delayMs`
    int occurrence = 1;
    int delayMs = 0;
    std::string describe() const
    {
        return step.isEmpty() ? "after " + std::to_string(delayMs) + " ms" : "at " + step.toStdString() + ":" + std::to_string(occurrence);
    }
};

class PowerCutInstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        backing_ = tmp_.path() + "/backing";
        baseline_ = tmp_.path() + "/baseline";
        mount_ = tmp_.path() + "/mnt";
        root_ = mount_ + "/plugins";
        repo1_ = tmp_.path() + "/repo1";
        repo2_ = tmp_.path() + "/repo2";
        // Version 1 and 2 differ in every file, in the link's target, and in
        // the files they have.
        makeVersion(tmp_.path() + "/content1", {{"weights.bin", randomBytes(3 << 20)}, {"conf/run.json", "{\"v\":1}"},
                                                {"readme.txt", "one"}, {"only-in-1.txt", "1"}},
                    "weights.bin");
        makeVersion(tmp_.path() + "/content2", {{"weights.bin", randomBytes(3 << 20)}, {"conf/run.json", "{\"v\":2}"},
                                                {"readme.txt", "two"}, {"conf/only-in-2.txt", "2"}},
                    "conf/run.json");
        v1_ = powercut::folderState(tmp_.path() + "/content1/pkg");
        v2_ = powercut::folderState(tmp_.path() + "/content2/pkg");
        publish(tmp_.path() + "/content1", repo1_, key_);
        publish(tmp_.path() + "/content2", repo2_, key_);
        sha1_ = publishedEntry(repo1_, "pkg").sha256;
        sha2_ = publishedEntry(repo2_, "pkg").sha256;
        ASSERT_NE(sha1_, sha2_);
        QDir().mkpath(backing_ + "/plugins");
        PowerCutMount probe;
        if (!probe.start(backing_, mount_)) {
            skipWhy_ = probe.errorString();
        } else {
            ASSERT_TRUE(probe.stop()) << probe.errorString().toStdString();
        }
    }

    static void makeVersion(const QString& content, const Tree& files, const QByteArray& linkTarget)
    {
        writeTree(content + "/pkg", files);
        ASSERT_EQ(::symlink(linkTarget.constData(), QFile::encodeName(content + "/pkg/current").constData()), 0);
    }

    // A fetch in a second process, on the mounted root; `options` after
    // the package.
    static QStringList fetchArgs(const QString& root, const QString& repo, const Key& key, const QStringList& options)
    {
        return QStringList{root, QUrl::fromLocalFile(repo).toString(), key.publicBase64, "pkg"} + options;
    }

    // Backing folder <- baseline, whole, with its inode numbers.
    void restoreBaseline()
    {
        QDir(backing_).removeRecursively();
        QFile::remove(backing_ + ".inodes");
        ASSERT_EQ(QProcess::execute("cp", {"-a", baseline_, backing_}), 0);
        if (QFile::exists(baseline_ + ".inodes")) {
            ASSERT_TRUE(QFile::copy(baseline_ + ".inodes", backing_ + ".inodes"));
        }
    }

    // The baseline: the root with version 1 installed (or empty), cleanly
    // written back.
    void makeBaseline(bool installed)
    {
        QDir(backing_).removeRecursively();
        QFile::remove(backing_ + ".inodes");
        QDir().mkpath(backing_ + "/plugins");
        if (installed) {
            PowerCutMount fs;
            ASSERT_TRUE(fs.start(backing_, mount_)) << fs.errorString().toStdString();
            FetchChildProcess child(fetchArgs(root_, repo1_, key_, {}));
            ASSERT_TRUE(child.started());
            ASSERT_TRUE(child.waitFinished(60000));
            ASSERT_EQ(child.exitCode(), 0) << child.output().toStdString();
            ASSERT_TRUE(fs.stop()) << fs.errorString().toStdString();
        }
        QDir(baseline_).removeRecursively();
        QFile::remove(baseline_ + ".inodes");
        ASSERT_EQ(QProcess::execute("cp", {"-a", backing_, baseline_}), 0);
        if (QFile::exists(backing_ + ".inodes")) {
            ASSERT_TRUE(QFile::copy(backing_ + ".inodes", baseline_ + ".inodes"));
        }
    }

    // Runs `program args` on the mounted baseline and cuts the power as `cut`
    // says (or after the end, when it ends first).
    void runAndCut(const QString& program, const QStringList& args, const Cut& cut)
    {
        restoreBaseline();
        PowerCutMount fs;
        ASSERT_TRUE(fs.start(backing_, mount_)) << fs.errorString().toStdString();
        QStringList all = args;
        if (!cut.step.isEmpty())
            all << QStringLiteral("--cut-at=%1:%2").arg(cut.step).arg(cut.occurrence);
        QProcess child;
        child.setProgram(program);
        child.setArguments(all);
        child.start();
        ASSERT_TRUE(child.waitForStarted(10000));
        bool cutDone = false;
        QTimer timer;
        if (cut.step.isEmpty()) {
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, [&] {
                cutDone = true;
                EXPECT_TRUE(fs.cut()) << fs.errorString().toStdString();
            });
            timer.start(cut.delayMs);
        }
        const bool ended = ovratest::waitUntil([&] { return child.state() == QProcess::NotRunning; }, 60000);
        if (!ended) {
            ::kill(pid_t(child.processId()), SIGKILL);
            child.waitForFinished(10000);
        }
        EXPECT_TRUE(ended) << "the installer hung after the cut";
        if (!cutDone) {
            EXPECT_TRUE(fs.cut()) << fs.errorString().toStdString();
        }
    }

    // Mounts what survived; `check` looks at it; then a fetch of `repo`
    // must install cleanly.
    void afterCut(const QString& repo, const FolderState& expected, const std::function<void()>& check)
    {
        PowerCutMount fs;
        ASSERT_TRUE(fs.start(backing_, mount_)) << fs.errorString().toStdString();
        check();
        FetchChildProcess again(fetchArgs(root_, repo, key_, {}));
        ASSERT_TRUE(again.started());
        ASSERT_TRUE(again.waitFinished(60000));
        EXPECT_EQ(again.exitCode(), 0) << again.output().toStdString();
        const FolderState after = powercut::folderState(root_ + "/pkg");
        EXPECT_TRUE(after == expected) << "the next fetch left the package as " << powercut::show(after);
        EXPECT_EQ(leftovers(root_, {"pkg"}), QStringList()) << "the next fetch left something behind";
        ASSERT_TRUE(fs.stop()) << fs.errorString().toStdString();
    }

    // What the root holds is what its record says, or `noRecordAllowed`.
    // Returns "v1", "v2", "none" or "broken".
    std::string judge(bool noRecordAllowed)
    {
        const ovrarepo::PackageStore store(root_);
        QString version, sha;
        if (!store.readRecord("pkg", &version, &sha)) {
            EXPECT_TRUE(noRecordAllowed) << "the record of the installed package is gone";
            return noRecordAllowed ? "none" : "broken";
        }
        const FolderState files = powercut::folderState(root_ + "/pkg");
        const bool one = sha == sha1_, two = sha == sha2_;
        EXPECT_TRUE(one || two) << "the record names no version: " << sha.toStdString();
        const FolderState& want = one ? v1_ : v2_;
        EXPECT_TRUE(files == want) << "the record names version " << (one ? 1 : 2) << " but the files are "
                               << powercut::show(files);
        ovrarepo::FileManifest manifest;
        if (ovrarepo::FileManifest::read(store.manifestPath("pkg"), &manifest).ok() && manifest.archiveSha256 == sha) {
            QString why;
            EXPECT_TRUE(manifest.compare(root_ + "/pkg", &why).isEmpty()) << "the manifest disagrees with the files " << why.toStdString();
        }
        if (files != want)
            return "broken";
        return one ? "v1" : "v2";
    }

    std::vector<Cut> plan(const QStringList& steps, int count, int durationMs, std::mt19937* rng)
    {
        std::vector<Cut> cuts;
        for (int i = 0; i < count; ++i) {
            Cut c;
            if (i % 2 == 0) {
                c.step = steps[(i / 2) % steps.size()];
                c.occurrence = c.step == "deleting" || c.step == "unpacking" ? 1 + int((*rng)() % 12) : 1;
            } else {
                c.delayMs = int((*rng)() % unsigned(std::max(1, durationMs * 6 / 5)));
            }
            cuts.push_back(c);
        }
        return cuts;
    }

    // How long the uncut operation takes here, for the random moments.
    int measure(const QString& program, const QStringList& args)
    {
        restoreBaseline();
        PowerCutMount fs;
        EXPECT_TRUE(fs.start(backing_, mount_)) << fs.errorString().toStdString();
        QElapsedTimer t;
        t.start();
        QProcess child;
        child.start(program, args);
        EXPECT_TRUE(child.waitForStarted(10000));
        EXPECT_TRUE(ovratest::waitUntil([&] { return child.state() == QProcess::NotRunning; }, 60000));
        const int ms = int(t.elapsed());
        EXPECT_TRUE(fs.stop()) << fs.errorString().toStdString();
        return ms;
    }

    void report(const char* what, const std::map<std::string, int>& outcomes)
    {
        std::string line;
        for (const auto& [outcome, n] : outcomes)
            line += " " + outcome + "=" + std::to_string(n);
        std::printf("[ powercut ] %s (seed %u):%s\n", what, seed(), line.c_str());
        std::fflush(stdout);
    }

    QTemporaryDir tmp_;
    Key key_;
    QString backing_, baseline_, mount_, root_, repo1_, repo2_;
    QString sha1_, sha2_;
    FolderState v1_, v2_;
    QString skipWhy_;
};

const QStringList kInstallSteps = {"downloaded", "verified", "unpacking", "staged", "journaled",
                                   "exchanged",  "recorded", "installed", "deleting"};

TEST_F(PowerCutInstallTest, UpdateCutAnywhereLeavesVersionOneOrVersionTwoWhole)
{
    if (!skipWhy_.isEmpty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << skipWhy_.toStdString();
    makeBaseline(true);
    const QStringList args = fetchArgs(root_, repo2_, key_, {});
    const int durationMs = measure(OVRA_FETCH_CHILD, args);
    std::mt19937 rng(seed());
    std::map<std::string, int> outcomes;
    for (const Cut& cut : plan(kInstallSteps, updateCuts(), durationMs, &rng)) {
        SCOPED_TRACE("update cut " + cut.describe());
        runAndCut(OVRA_FETCH_CHILD, args, cut);
        afterCut(repo2_, v2_, [&] { ++outcomes[judge(false)]; });
    }
    report("update", outcomes);
}

TEST_F(PowerCutInstallTest, FirstInstallCutAnywhereLeavesNothingOrTheWholePackage)
{
    if (!skipWhy_.isEmpty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << skipWhy_.toStdString();
    makeBaseline(false);
    const QStringList args = fetchArgs(root_, repo1_, key_, {});
    const int durationMs = measure(OVRA_FETCH_CHILD, args);
    std::mt19937 rng(seed() + 1);
    std::map<std::string, int> outcomes;
    for (const Cut& cut : plan(kInstallSteps, std::max(6, updateCuts() / 4), durationMs, &rng)) {
        SCOPED_TRACE("first install cut " + cut.describe());
        runAndCut(OVRA_FETCH_CHILD, args, cut);
        afterCut(repo1_, v1_, [&] {
            const std::string outcome = judge(true);
            EXPECT_NE(outcome, "v2");
            ++outcomes[outcome];
        });
    }
    report("first install", outcomes);
}

TEST_F(PowerCutInstallTest, RemovalCutAnywhereLeavesTheWholePackageOrNoRecord)
{
    if (!skipWhy_.isEmpty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << skipWhy_.toStdString();
    makeBaseline(true);
    const QStringList args = {root_, "pkg", "remove"};
    const int durationMs = measure(OVRA_STORE_CHILD, args);
    std::mt19937 rng(seed() + 2);
    std::map<std::string, int> outcomes;
    for (const Cut& cut : plan({"unrecorded", "trashed", "deleting"}, std::max(6, updateCuts() / 4), durationMs, &rng)) {
        SCOPED_TRACE("removal cut " + cut.describe());
        runAndCut(OVRA_STORE_CHILD, args, cut);
        afterCut(repo1_, v1_, [&] {
            const std::string outcome = judge(true);
            EXPECT_NE(outcome, "v2");
            ++outcomes[outcome];
        });
    }
    report("removal", outcomes);
}

TEST_F(PowerCutInstallTest, FailedSyncFailsTheUpdateNamingTheDiskErrorAndKeepsVersionOne)
{
    if (!skipWhy_.isEmpty())
        GTEST_SKIP() << "FUSE cannot be mounted here: " << skipWhy_.toStdString();
    makeBaseline(true);
    restoreBaseline();
    PowerCutMount fs;
    ASSERT_TRUE(fs.start(backing_, mount_)) << fs.errorString().toStdString();
    ASSERT_TRUE(powercut::failSyncsAt(QFile::encodeName(root_).constData()));
    FetchChildProcess child(fetchArgs(root_, repo2_, key_, {}));
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitFinished(60000));
    EXPECT_EQ(child.exitCode(), 1) << child.output().toStdString();
    EXPECT_TRUE(child.output().contains(QString::fromLocal8Bit(std::strerror(EIO)))) << child.output().toStdString();
    EXPECT_EQ(judge(false), "v1");
    EXPECT_EQ(leftovers(root_, {"pkg"}, true), QStringList());
    ASSERT_TRUE(fs.stop()) << fs.errorString().toStdString();
}

} // namespace
