// A local writer who swaps one of the store's folders for a symbolic link
// while the store is working in it (after any check the store made of it):
// nothing is written, moved or deleted where the link points. An operation
// that reaches the folder after the swap is refused and names the link; one
// that already holds the folder goes on in the real folder, wherever it was
// moved to.
#include "QtMessageGuard.h"
#include "RepoTestKit.h"

#include "repository/RepositoryPackageSource.h"
#include "repository/store/InstallStepHook.h"
#include "repository/store/PackageStore.h"
#include "repository/unpack/ArchiveExtractor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace repotest;
using ovrarepo::PackageStore;
using ovrarepo::RepositoryPackageSource;
using ovrarepo::ArchiveExtractor;
using ovrarepo::RepositoryResult;

namespace {

// A tree's names and sizes, for readable failures.
QStringList listing(const Tree& tree)
{
    QStringList out;
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it)
        out << QStringLiteral("%1 (%2 bytes)").arg(it.key()).arg(it.value().size());
    return out;
}

class StoreFolderSwapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        content_ = tmp_.path() + "/content";
        repo_ = tmp_.path() + "/repo";
        root_ = tmp_.path() + "/plugins";
        outside_ = tmp_.path() + "/outside";
        oldTree_ = {{"model.bin", randomBytes(30000)}, {"run.json", "{\"v\":1}"}};
        newTree_ = {{"model.bin", randomBytes(30000)}, {"sub/extra.txt", "2"}};
    }

    void TearDown() override { ovrarepo::setInstallStepHook({}); }

    void publishTree(const Tree& tree)
    {
        QDir(content_).removeRecursively();
        writeTree(content_ + "/pkg", tree);
        publish(content_, repo_, key_);
    }

    std::unique_ptr<RepositoryPackageSource> source()
    {
        return std::make_unique<RepositoryPackageSource>(root_, settingsFor(QUrl::fromLocalFile(repo_), key_));
    }

    // The swap a local writer makes: <root>/<relative> moved aside (within
    // the root, so that a store still holding it works on there), a link to
    // the outside folder in its place, and in the outside folder a decoy of
    // the same name for each entry the real folder holds (what a store
    // following the link would take for its own). Returns what the outside
    // folder holds then.
    Tree swapForLink(const QString& relative)
    {
        const QString path = root_ + '/' + relative;
        const QString aside = root_ + "/.ovra/moved-" + QFileInfo(path).fileName();
        EXPECT_TRUE(QDir().rename(path, aside)) << path.toStdString();
        EXPECT_TRUE(QFile::link(outside_, path)) << path.toStdString();
        for (const QFileInfo& entry : QDir(aside).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (entry.isDir())
                writeTree(outside_ + '/' + entry.fileName(), {{"keep.txt", "not the client's"}});
            else
                writeTree(outside_, {{entry.fileName(), "not the client's"}});
        }
        writeTree(outside_, {{"decoy.txt", "not the client's"}});
        return readTree(outside_);
    }

    QTemporaryDir tmp_;
    Key key_;
    QString content_;
    QString repo_;
    QString root_;
    QString outside_;
    Tree oldTree_;
    Tree newTree_;
};

TEST_F(StoreFolderSwapTest, FolderSwappedForALinkMidOperationChangesNothingWhereItPoints)
{
    enum class Op { Remove, EmptyTrash, RemoveStaging, Update };
    enum class Outcome { Refused, Completed };
    const struct {
        const char* name;
        Op op;
        const char* step;    // the install step at which the folder is swapped
        const char* swapped; // below the root
        Outcome outcome;
    } rows[] = {
        // The removal journal is written in the records folder, then the
        // record, the manifest and the folder go: each folder it reaches
        // after the swap is met as the link.
        {"records, before the removal takes the record", Op::Remove, "journaled-removal", ".ovra/records", Outcome::Refused},
        {"manifests, before the removal takes the manifest", Op::Remove, "journaled-removal", ".ovra/manifests", Outcome::Refused},
        {"trash, before the removal moves the package", Op::Remove, "journaled-removal", ".ovra/trash", Outcome::Refused},
        {"the package folder, before it is moved into the trash", Op::Remove, "unrecorded", "pkg", Outcome::Refused},
        // Leftovers deleted one after the other from a folder held open.
        {"trash, while its leftovers are deleted", Op::EmptyTrash, "deleting", ".ovra/trash", Outcome::Completed},
        {"staging, while its leftovers are deleted", Op::RemoveStaging, "deleting", ".ovra/staging", Outcome::Completed},
        // An update holds the staging and records folders from before its
        // journal to its commit.
        {"staging, between the journal and the swap", Op::Update, "journaled", ".ovra/staging", Outcome::Completed},
        {"records, between the swap and the commit", Op::Update, "exchanged", ".ovra/records", Outcome::Completed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ovrarepo::setInstallStepHook({});
        QFile::remove(root_ + '/' + row.swapped);
        ASSERT_TRUE(QDir(root_).removeRecursively());
        ASSERT_TRUE(QDir(outside_).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(outside_));
        publishTree(oldTree_);
        const FetchOutcome first = fetchAndWait(*source(), "pkg");
        ASSERT_TRUE(first.ok) << first.error.toStdString();
        const PackageStore store(root_);
        if (row.op == Op::EmptyTrash || row.op == Op::RemoveStaging) {
            // Two leftovers: the swap comes while the first is deleted; the
            // second sorts last, so that a store walking by names meets it
            // after the swap.
            const QString dir = row.op == Op::EmptyTrash ? store.trashRoot() : store.stagingRoot();
            writeTree(dir + "/pkg.000000", {{"a.bin", "1"}, {"b.bin", "2"}});
            writeTree(dir + "/pkg.zzzzzz", {{"c.bin", "3"}});
        }
        if (row.op == Op::Update)
            publishTree(newTree_);

        Tree outsideAfterSwap;
        std::atomic<bool> swapped{false};
        const QString relative = QString::fromLatin1(row.swapped);
        const std::string wanted = row.step;
        ovrarepo::setInstallStepHook([&](const char* step) {
            if (wanted == step && !swapped.exchange(true))
                outsideAfterSwap = swapForLink(relative);
        });
        // The install's own staging folder is deleted by the fetch after the
        // swap, through the staging folder, now the link: it is told.
        std::unique_ptr<ovratest::QtMessageGuard::Expected> told;
        if (row.op == Op::Update && relative == ".ovra/staging")
            told = std::make_unique<ovratest::QtMessageGuard::Expected>("ovra.repository", "cannot remove the staging folder");
        bool ok = false;
        QString message;
        switch (row.op) {
        case Op::Remove: {
            const RepositoryResult r = store.remove("pkg");
            ok = r.ok();
            message = r.message;
            break;
        }
        case Op::EmptyTrash:
            ok = store.emptyTrash("pkg");
            break;
        case Op::RemoveStaging:
            ok = store.removeStaging("pkg");
            break;
        case Op::Update: {
            const FetchOutcome out = fetchAndWait(*source(), "pkg", 30000);
            ok = out.ok;
            message = out.error;
            break;
        }
        }
        ovrarepo::setInstallStepHook({});
        ASSERT_TRUE(swapped.load()) << "the step " << row.step << " was not reached";

        EXPECT_EQ(listing(readTree(outside_)), listing(outsideAfterSwap)) << "something changed where the link points";
        EXPECT_TRUE(readTree(outside_) == outsideAfterSwap) << "something changed where the link points";
        EXPECT_TRUE(QFileInfo(root_ + '/' + relative).isSymLink()) << "the link was replaced or removed";
        const QString moved = root_ + "/.ovra/moved-" + QFileInfo(relative).fileName();
        if (row.outcome == Outcome::Refused) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(message.contains(root_ + '/' + relative)) << message.toStdString();
            EXPECT_TRUE(message.contains("symbolic link")) << message.toStdString();
            if (relative == "pkg")
                EXPECT_EQ(readTree(moved), oldTree_) << "the package folder moved aside stays whole";
            else
                EXPECT_EQ(readTree(root_ + "/pkg"), oldTree_) << "a refused removal leaves the package in place";
            continue;
        }
        EXPECT_TRUE(ok) << message.toStdString();
        switch (row.op) {
        case Op::EmptyTrash:
        case Op::RemoveStaging:
            // The leftovers went from the folder held, now moved aside.
            EXPECT_FALSE(QFileInfo::exists(moved + "/pkg.000000"));
            EXPECT_FALSE(QFileInfo::exists(moved + "/pkg.zzzzzz"));
            EXPECT_EQ(readTree(root_ + "/pkg"), oldTree_);
            break;
        case Op::Update:
            EXPECT_EQ(listing(readTree(root_ + "/pkg")), listing(newTree_));
            EXPECT_TRUE(readTree(root_ + "/pkg") == newTree_);
            break;
        case Op::Remove:
            break;
        }
    }
}

// The staging folder made, then .ovra/staging swapped for a link before the
// first entry is written: the unpacker, asking the store whether the folder
// it opened is the one made, writes nothing where the link points.
TEST_F(StoreFolderSwapTest, StagingSwappedBeforeTheUnpackReceivesNothing)
{
    publishTree(newTree_);
    const QString archive = repo_ + '/' + publishedEntry(repo_, "pkg").file;
    const PackageStore store(root_);
    ASSERT_TRUE(store.prepare().ok());
    const auto unpack = [&](bool checked, QString* why) {
        QString staging;
        EXPECT_TRUE(store.makeStaging("pkg", &staging).ok());
        QFile::remove(store.stagingRoot());
        QDir(outside_).removeRecursively();
        EXPECT_TRUE(QDir().mkpath(outside_));
        QDir(root_ + "/.ovra/moved-staging").removeRecursively();
        const Tree before = swapForLink(".ovra/staging");
        ArchiveExtractor x(archive, staging);
        if (checked)
            x.setFolderCheck([&](const ovrarepo::DirHandle& folder) { return store.checkStaging(staging, folder); });
        ArchiveExtractor::Step step = ArchiveExtractor::Step::More;
        while (step == ArchiveExtractor::Step::More)
            step = x.step(1 << 20);
        *why = x.result().message;
        const bool changed = !(readTree(outside_) == before);
        // The link back to the folder, for the next round.
        EXPECT_TRUE(QFile::remove(store.stagingRoot()));
        EXPECT_TRUE(QDir().rename(root_ + "/.ovra/moved-staging", store.stagingRoot()));
        return std::make_pair(step, changed);
    };
    QString why;
    // What the swap does to a writer that goes by the path.
    const auto unchecked = unpack(false, &why);
    ASSERT_EQ(unchecked.first, ArchiveExtractor::Step::Done) << why.toStdString();
    ASSERT_TRUE(unchecked.second) << "the swap did not redirect a writer that goes by the path";

    const auto checked = unpack(true, &why);
    EXPECT_EQ(checked.first, ArchiveExtractor::Step::Failed);
    EXPECT_FALSE(checked.second) << "something was unpacked where the link points";
    EXPECT_TRUE(why.contains(store.stagingRoot())) << why.toStdString();
    EXPECT_TRUE(why.contains("symbolic link")) << why.toStdString();
}

// .ovra/staging swapped for a link while an archive is being unpacked into
// it: what comes after the swap (a file, a folder, a symlink, a hard link)
// is written into the folder the unpacker holds, none where the link points.
TEST_F(StoreFolderSwapTest, StagingSwappedMidUnpackKeepsEveryLaterEntryInTheFolderHeld)
{
    using K = ArchiveItem;
    const QString archive = tmp_.path() + "/mixed.tar.gz";
    writeArchive(archive, {{K::File, "first.bin", randomBytes(256 << 10)},
                           {K::File, "later.txt", "later"},
                           {K::Dir, "dir/", {}},
                           {K::File, "dir/inner.txt", "inner"},
                           {K::Symlink, "link", {}, "later.txt"},
                           {K::Hardlink, "hard.txt", {}, "later.txt"}});
    const PackageStore store(root_);
    ASSERT_TRUE(store.prepare().ok());
    QString staging;
    ASSERT_TRUE(store.makeStaging("pkg", &staging).ok());
    ASSERT_TRUE(QDir().mkpath(outside_));
    ArchiveExtractor x(archive, staging);
    // The first entry's data, then the swap.
    ASSERT_EQ(x.step(1), ArchiveExtractor::Step::More) << x.result().message.toStdString();
    const Tree before = swapForLink(".ovra/staging");
    const QString leaf = QFileInfo(staging).fileName();
    ASSERT_TRUE(QFileInfo(outside_ + '/' + leaf).isDir()) << "the decoy of the staging folder";
    ArchiveExtractor::Step step = ArchiveExtractor::Step::More;
    while (step == ArchiveExtractor::Step::More)
        step = x.step(1 << 20);
    EXPECT_EQ(step, ArchiveExtractor::Step::Done) << x.result().message.toStdString();

    EXPECT_EQ(listing(readTree(outside_)), listing(before)) << "something was unpacked where the link points";
    EXPECT_EQ(QDir(outside_ + '/' + leaf).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), QStringList{"keep.txt"});
    const QString held = root_ + "/.ovra/moved-staging/" + leaf;
    EXPECT_EQ(QFileInfo(held + "/link").symLinkTarget(), QFileInfo(held + "/later.txt").absoluteFilePath());
    const Tree unpacked = readTree(held);
    EXPECT_EQ(unpacked.value("hard.txt"), QByteArray("later"));
    EXPECT_EQ(unpacked.value("dir/inner.txt"), QByteArray("inner"));
    EXPECT_EQ(unpacked.value("first.bin").size(), 256 << 10);
}

} // namespace
