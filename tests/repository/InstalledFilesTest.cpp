// What the client keeps about an installed package beyond its record: the
// manifest of its files (sizes and hashes, outside the package folder) and
// the check that a download fits on the plug-in root's file system before
// anything is written.
#include "RepoTestKit.h"

#include "repository/store/DiskSpace.h"
#include "repository/store/FileManifest.h"
#include "repository/RepositoryPackageSource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace ovrarepo;
using namespace repotest;

namespace {

class InstalledFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        content_ = tmp_.path() + "/content";
        repo_ = tmp_.path() + "/repo";
        root_ = tmp_.path() + "/plugins";
    }
    FetchOutcome fetch(const QString& package)
    {
        RepositoryPackageSource source(root_, settingsFor(QUrl::fromLocalFile(repo_), key_));
        return fetchAndWait(source, package);
    }

    QTemporaryDir tmp_;
    Key key_;
    QString content_;
    QString repo_;
    QString root_;
};

TEST_F(InstalledFilesTest, InstallRecordsEveryFileAndVerifyNamesWhatChangedWentMissingOrWasAdded)
{
    const Tree files{{"model.bin", randomBytes(100000)}, {"conf/run.json", "{\"v\":1}"}, {"empty.txt", ""}};
    struct Row {
        const char* name;
        std::function<void(const QString& dir)> damage;
        QStringList changed, missing, added;
    };
    const std::vector<Row> rows = {
        {"untouched", [](const QString&) {}, {}, {}, {}},
        {"one byte changed, same size",
         [](const QString& dir) {
             QFile f(dir + "/model.bin");
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             ASSERT_TRUE(f.seek(5000));
             const char b = f.peek(1).at(0);
             ASSERT_EQ(f.write(QByteArray(1, static_cast<char>(b ^ 1))), 1);
         },
         {"model.bin"}, {}, {}},
        {"truncated", [](const QString& dir) { ASSERT_TRUE(QFile::resize(dir + "/conf/run.json", 2)); }, {"conf/run.json"}, {}, {}},
        {"missing", [](const QString& dir) { ASSERT_TRUE(QFile::remove(dir + "/empty.txt")); }, {}, {"empty.txt"}, {}},
        {"added", [](const QString& dir) { writeTree(dir, {{"conf/extra.json", "{}"}}); }, {}, {}, {"conf/extra.json"}},
        {"file replaced by a symlink",
         [](const QString& dir) {
             ASSERT_TRUE(QFile::remove(dir + "/empty.txt"));
             ASSERT_TRUE(QFile::link("model.bin", dir + "/empty.txt"));
         },
         {"empty.txt"}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(root_).removeRecursively();
        QDir(repo_).removeRecursively();
        QDir(content_).removeRecursively();
        writeTree(content_ + "/pkg", files);
        publish(content_, repo_, key_);
        const FetchOutcome out = fetch("pkg");
        ASSERT_TRUE(out.ok) << out.error.toStdString();

        FileManifest manifest;
        const RepositoryResult read = FileManifest::read(root_ + "/.ovra/manifests/pkg.json", &manifest);
        ASSERT_TRUE(read.ok()) << read.message.toStdString();
        EXPECT_EQ(manifest.version, publishedEntry(repo_, "pkg").version);
        EXPECT_EQ(manifest.archiveSha256, publishedEntry(repo_, "pkg").sha256);
        EXPECT_EQ(manifest.items.keys(), QStringList({"conf/run.json", "empty.txt", "model.bin"}));
        EXPECT_EQ(manifest.items.value("model.bin").size, 100000);
        EXPECT_EQ(leftovers(root_, {"pkg"}), QStringList()) << "the manifest lives outside the package folder";

        row.damage(root_ + "/pkg");
        QString why;
        const FileManifest::Differences d = manifest.compare(root_ + "/pkg", &why);
        EXPECT_TRUE(why.isEmpty()) << why.toStdString();
        EXPECT_EQ(d.changed, row.changed);
        EXPECT_EQ(d.missing, row.missing);
        EXPECT_EQ(d.added, row.added);
    }
}

TEST_F(InstalledFilesTest, ManifestIsTheFoldersWhetherRecordedWhileUnpackingOrReadBack)
{
    using K = ArchiveItem;
    struct Row {
        const char* name;
        QVector<ArchiveItem> items;
    };
    // The second holds a hard link: its files are read back at install.
    const std::vector<Row> rows = {
        {"recorded while unpacking",
         {{K::File, "model.bin", randomBytes(3 << 20)}, {K::Sparse, "holes.bin", "data", "2097152", 65536},
          {K::Symlink, "latest", "", "model.bin"}, {K::File, "conf/run.json", "{}"}}},
        {"read back", {{K::File, "model.bin", randomBytes(100000)}, {K::Hardlink, "copy.bin", "", "model.bin"}}},
    };
    int version = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++version;
        QDir().mkpath(repo_);
        const QString archive = QStringLiteral("pkg-%1.tar.gz").arg(version);
        writeArchive(repo_ + "/" + archive, row.items);
        writeIndex(repo_, quint64(version), {{"pkg", entryFor(repo_, archive, QString::number(version))}}, key_);
        const FetchOutcome out = fetch("pkg");
        ASSERT_TRUE(out.ok) << out.error.toStdString();
        FileManifest stored, walked;
        ASSERT_TRUE(FileManifest::read(root_ + "/.ovra/manifests/pkg.json", &stored).ok());
        ASSERT_TRUE(FileManifest::build(root_ + "/pkg", &walked).ok());
        EXPECT_EQ(stored.version, QString::number(version));
        EXPECT_EQ(stored.items.keys(), walked.items.keys());
        EXPECT_TRUE(stored.items == walked.items);
        QString why;
        EXPECT_TRUE(stored.compare(root_ + "/pkg", &why).isEmpty()) << why.toStdString();
    }
}

TEST_F(InstalledFilesTest, ManifestThatIsNotOneIsRefused)
{
    const QString path = tmp_.path() + "/m.json";
    const std::vector<std::pair<const char*, QByteArray>> rows = {
        {"not JSON", "{"},
        {"other format", R"({"format":2,"version":"1","sha256":"ab","files":{}})"},
        {"negative size", R"({"format":1,"version":"1","sha256":"ab","files":{"a":{"size":-1,"sha256":"00"}}})"},
        {"entry of no kind", R"({"format":1,"version":"1","sha256":"ab","files":{"a":{}}})"},
        {"files not an object", R"({"format":1,"version":"1","sha256":"ab","files":[]})"},
    };
    for (const auto& [name, text] : rows) {
        SCOPED_TRACE(name);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        FileManifest m;
        m.version = "kept";
        EXPECT_FALSE(FileManifest::read(path, &m).ok());
        EXPECT_EQ(m.version, "kept");
    }
}

TEST(DiskSpaceNeed, CountsWhatIsStillToComeTheUnpackedFilesAndTheMargin)
{
    IndexEntry v2;
    v2.size = 1000;
    v2.unpackedSize = 5000;
    v2.chunkSize = 4096;
    IndexEntry v1 = v2;
    v1.unpackedSize = -1; // format 1: not known
    const struct {
        const char* name;
        const IndexEntry& entry;
        qint64 partial;
        qint64 need;
    } rows[] = {
        {"nothing there yet", v2, 0, 1000 + 5000 + DiskSpace::kMarginBytes},
        {"half downloaded", v2, 400, 600 + 5000 + DiskSpace::kMarginBytes},
        {"a partial longer than the archive", v2, 5000, 5000 + DiskSpace::kMarginBytes},
        {"format 1 counts the archive again", v1, 0, 1000 + 1000 + DiskSpace::kMarginBytes},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DiskSpace::needed(row.entry, row.partial), row.need);
    }
}

// A plug-in root on a small tmpfs of its own.
class SmallDiskTest : public InstalledFilesTest {
protected:
    void SetUp() override
    {
        InstalledFilesTest::SetUp();
        QDir().mkpath(root_);
        QProcess mount;
        mount.start("mount", {"-t", "tmpfs", "-o", "size=48m", "tmpfs", root_});
        if (!mount.waitForFinished(20000) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0)
            GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << mount.readAllStandardError().trimmed().toStdString();
        mounted_ = true;
    }
    void TearDown() override
    {
        if (!mounted_)
            return;
        QProcess umount;
        umount.start("umount", {root_});
        EXPECT_TRUE(umount.waitForFinished(20000));
        EXPECT_EQ(umount.exitCode(), 0) << umount.readAllStandardError().toStdString();
    }
    bool mounted_ = false;
};

TEST_F(SmallDiskTest, DownloadThatCannotFitFailsAtOnceAndChangesNothing)
{
    // 64 MiB of zeros: a small archive that unpacks to more than the disk.
    writeTree(content_ + "/big", {{"weights.bin", QByteArray(64 << 20, '\0')}});
    writeTree(content_ + "/small", {{"weights.bin", randomBytes(100000)}});
    publish(content_, repo_, key_);
    ASSERT_TRUE(fetch("small").ok);
    const RootState before = rootState(root_);

    const FetchOutcome big = fetch("big");
    EXPECT_FALSE(big.ok);
    EXPECT_TRUE(big.error.contains(QRegularExpression("needs [0-9]+ bytes, [0-9]+ free"))) << big.error.toStdString();
    EXPECT_EQ(big.progressCalls, 0) << "nothing was downloaded";
    EXPECT_EQ(differences(before, rootState(root_)), QStringList());
    EXPECT_EQ(leftovers(root_, {"small"}), QStringList());
    EXPECT_EQ(partialFiles(root_), QStringList());
}

} // namespace
