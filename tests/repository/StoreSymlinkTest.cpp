// A store whose bookkeeping folders or package folder were replaced by
// symbolic links (by another user of a shared root): nothing is written,
// moved or deleted where the link points, and the refusal names the link.
#include "RepoTestKit.h"

#include "repository/store/PackageStore.h"
#include "repository/RepositoryPackageSource.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace repotest;
using ovrarepo::RepositoryPackageSource;

namespace {

class StoreSymlinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        content_ = tmp_.path() + "/content";
        repo_ = tmp_.path() + "/repo";
        root_ = tmp_.path() + "/plugins";
        outside_ = tmp_.path() + "/outside";
        ASSERT_TRUE(QDir().mkpath(outside_));
        tree_ = {{"model.bin", randomBytes(50000)}, {"run.json", "{}"}};
        writeTree(content_ + "/pkg", tree_);
        publish(content_, repo_, key_);
    }

    std::unique_ptr<RepositoryPackageSource> source()
    {
        return std::make_unique<RepositoryPackageSource>(root_, settingsFor(QUrl::fromLocalFile(repo_), key_));
    }

    // Replaces <root>/<relative> (a folder) by a link to the outside folder.
    void linkOutside(const QString& relative)
    {
        const QString path = root_ + '/' + relative;
        ASSERT_TRUE(QDir(path).removeRecursively());
        ASSERT_TRUE(QFile::link(outside_, path)) << path.toStdString();
    }

    QTemporaryDir tmp_;
    Key key_;
    QString content_;
    QString repo_;
    QString root_;
    QString outside_;
    Tree tree_;
};

TEST_F(StoreSymlinkTest, LinkedBookkeepingFolderIsRefusedAndWhatItPointsAtKept)
{
    // Each row: the folder replaced by a link, and an entry of the outside
    // folder that a removal or a fetch would have deleted or replaced there.
    const struct {
        const char* folder;
        const char* decoy;
    } rows[] = {
        {".ovra/trash", "pkg.AAAAAA"},
        {".ovra/staging", "pkg.BBBBBB"},
        {".ovra/partial", nullptr}, // named after the entry's hash below
        {".ovra/records", "pkg.json"},
        {".ovra/manifests", "pkg.json"},
        {".ovra/serial", "serial"}, // where a rolled-back index would be let in
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        QDir(root_).removeRecursively();
        QDir(outside_).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(outside_));
        ASSERT_TRUE(fetchAndWait(*source(), "pkg").ok);
        const QString decoy = outside_ + '/'
            + (row.decoy ? QString::fromLatin1(row.decoy)
                         : QStringLiteral("pkg.%1.part").arg(QString(64, QLatin1Char('b'))));
        writeTree(decoy, {{"keep.txt", "not the client's"}});
        linkOutside(row.folder);

        const ovrarepo::PackageStore store(root_);
        const ovrarepo::RepositoryResult removed = store.remove("pkg");
        EXPECT_FALSE(removed.ok());
        EXPECT_TRUE(removed.message.contains(root_ + '/' + row.folder)) << removed.message.toStdString();
        EXPECT_TRUE(removed.message.contains("symbolic link")) << removed.message.toStdString();
        EXPECT_EQ(readTree(decoy), (Tree{{"keep.txt", "not the client's"}}));
        EXPECT_EQ(readTree(root_ + "/pkg"), tree_) << "a refused removal leaves the package as it was";

        const FetchOutcome fetched = fetchAndWait(*source(), "pkg", 30000);
        EXPECT_FALSE(fetched.ok);
        EXPECT_TRUE(fetched.error.contains("symbolic link")) << fetched.error.toStdString();
        // Nothing else was written there either.
        EXPECT_EQ(readTree(outside_), (Tree{{QFileInfo(decoy).fileName() + "/keep.txt", "not the client's"}}));
        ASSERT_TRUE(QFile::remove(root_ + '/' + row.folder));
    }
}

// The locks folder: a lock file made, or an abandoned one removed, through
// a link would be made or removed in the folder it points at.
TEST_F(StoreSymlinkTest, LinkedLocksFolderIsRefusedAndWhatItPointsAtKept)
{
    // The store's folders made, and the package to be fetched again.
    ASSERT_TRUE(fetchAndWait(*source(), "pkg").ok);
    ASSERT_TRUE(ovrarepo::PackageStore(root_).remove("pkg").ok());
    // An empty lock file old enough to count as abandoned: a lock taken
    // through the link would remove it.
    const QString decoy = outside_ + "/pkg.lock";
    {
        QFile f(decoy);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QDateTime old = QDateTime::currentDateTime().addSecs(-3600);
    {
        QFile f(decoy);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    }
    linkOutside(".ovra/locks");
    const FetchOutcome fetched = fetchAndWait(*source(), "pkg", 30000);
    EXPECT_FALSE(fetched.ok);
    EXPECT_TRUE(fetched.error.contains("symbolic link")) << fetched.error.toStdString();
    EXPECT_TRUE(QFileInfo::exists(decoy)) << "the outside file was removed as an abandoned lock";
    EXPECT_EQ(QDir(outside_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"pkg.lock"});
    EXPECT_FALSE(QFileInfo::exists(root_ + "/pkg")) << "installed without its lock";
}

TEST_F(StoreSymlinkTest, PartialDownloadThatIsALinkReceivesNothing)
{
    const ovrarepo::PackageStore store(root_);
    ASSERT_TRUE(store.prepare().ok());
    const QString partial = store.partialPath("pkg", publishedEntry(repo_, "pkg").sha256);
    const QString target = outside_ + "/victim.bin";
    writeTree(outside_, {{"victim.bin", "precious"}});
    ASSERT_TRUE(QFile::link(target, partial));

    const FetchOutcome out = fetchAndWait(*source(), "pkg");
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.error.contains(partial)) << out.error.toStdString();
    EXPECT_TRUE(out.error.contains("symbolic link")) << out.error.toStdString();
    EXPECT_EQ(readTree(outside_), (Tree{{"victim.bin", "precious"}}));
    EXPECT_FALSE(store.isInstalled("pkg"));
}

TEST_F(StoreSymlinkTest, PackageFolderThatIsALinkIsNeitherReplacedNorRemoved)
{
    ASSERT_TRUE(fetchAndWait(*source(), "pkg").ok);
    // The package moved elsewhere and a link left in its place, record kept.
    ASSERT_TRUE(QDir().rename(root_ + "/pkg", outside_ + "/pkg"));
    ASSERT_TRUE(QFile::link(outside_ + "/pkg", root_ + "/pkg"));
    const ovrarepo::PackageStore store(root_);

    const ovrarepo::RepositoryResult removed = store.remove("pkg");
    EXPECT_FALSE(removed.ok());
    EXPECT_TRUE(removed.message.contains(root_ + "/pkg")) << removed.message.toStdString();
    EXPECT_TRUE(removed.message.contains("symbolic link")) << removed.message.toStdString();

    QDir(content_ + "/pkg").removeRecursively();
    writeTree(content_ + "/pkg", {{"new.bin", "2"}});
    publish(content_, repo_, key_);
    const FetchOutcome fetched = fetchAndWait(*source(), "pkg");
    EXPECT_FALSE(fetched.ok);
    EXPECT_TRUE(fetched.error.contains("symbolic link")) << fetched.error.toStdString();

    EXPECT_TRUE(QFileInfo(root_ + "/pkg").isSymLink());
    EXPECT_EQ(readTree(outside_ + "/pkg"), tree_);
    EXPECT_TRUE(QFileInfo::exists(store.recordPath("pkg")));
}

} // namespace
