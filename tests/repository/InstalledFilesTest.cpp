// What the client keeps about an installed package beyond its record: the
// manifest of its files (sizes and hashes, outside the package folder) and
// the check that a download fits on the plug-in root's file system before
// anything is written.
#include "RepoTestKit.h"

#include "QtMessageGuard.h"

#include "repository/store/DiskSpace.h"
#include "repository/store/FileManifest.h"
#include "repository/RepositoryPackageSource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

using namespace ovrarepo;
using namespace repotest;

namespace {

// Fixture with a signing key, a content folder, a repository folder and a plug-in root, all under
// one temporary folder. SetUp only makes the key and names the paths: a test fills content_ and
// publishes it, or writes archives into repo_ itself, before it calls fetch().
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
    // The repository is read through a file URL, so no server is needed. Each call makes its own
    // source, so what one fetch leaves for the next is what lies on disk under root_.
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

// Each row installs the same package afresh, reads the manifest the install wrote, damages the
// folder and compares the two. The manifest is read before the damage, so the differences can only
// come from the row.
TEST_F(InstalledFilesTest, InstallRecordsEveryFileAndVerifyNamesWhatChangedWentMissingOrWasAdded)
{
    // A nested file shows that names are paths relative to the package folder, and an empty one
    // that size 0 is still an entry.
    const Tree files{{"model.bin", randomBytes(100000)}, {"conf/run.json", "{\"v\":1}"}, {"empty.txt", ""}};
    struct Row {
        const char* name;
        // Called with the installed package folder. An ASSERT in it leaves only the lambda; the
        // row then goes on to its comparisons.
        std::function<void(const QString& dir)> damage;
        QStringList changed, missing, added;
    };
    const std::vector<Row> rows = {
        {"untouched", [](const QString&) {}, {}, {}, {}},
        {"one byte changed, same size",
         [](const QString& dir) {
             // peek() leaves the position at 5000, so the write replaces the very byte that was
             // read. The xor with 1 makes it differ whatever it was, and the size stays 100000, so
             // only the hash can tell.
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
             // The name is still there and its target is a regular file, so the link has to be
             // seen as a link. It counts as a changed entry, neither as a missing one nor as an
             // added one.
             ASSERT_TRUE(QFile::remove(dir + "/empty.txt"));
             ASSERT_TRUE(QFile::link("model.bin", dir + "/empty.txt"));
         },
         {"empty.txt"}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Removing the root takes the damaged copy of the row before with it; the repository and
        // its content are built anew as well.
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
        // Folders are no entries of their own: conf shows only as part of conf/run.json.
        EXPECT_EQ(manifest.items.keys(), QStringList({"conf/run.json", "empty.txt", "model.bin"}));
        EXPECT_EQ(manifest.items.value("model.bin").size, 100000);
        EXPECT_EQ(leftovers(root_, {"pkg"}), QStringList()) << "the manifest lives outside the package folder";

        row.damage(root_ + "/pkg");
        QString why;
        const FileManifest::Differences d = manifest.compare(root_ + "/pkg", &why);
        // An empty reason means the folder could be compared. It is checked apart from the lists,
        // which would not show that the comparison itself failed.
        EXPECT_TRUE(why.isEmpty()) << why.toStdString();
        EXPECT_EQ(d.changed, row.changed);
        EXPECT_EQ(d.missing, row.missing);
        EXPECT_EQ(d.added, row.added);
    }
}

// The manifest stored at install must equal one built by walking the installed folder, for
// archives with a sparse file and a symbolic link as well as for one with a hard link.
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
    // One number serves as archive name, index serial and package version. It has to rise because
    // the root is kept between rows: the second row installs pkg-2.tar.gz, serial 2, version "2"
    // over version "1", and an index with an older serial would be refused.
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
        // build() is given only the folder, so the version is checked against the row and just the
        // items are compared with the walk.
        ASSERT_TRUE(FileManifest::build(root_ + "/pkg", &walked).ok());
        EXPECT_EQ(stored.version, QString::number(version));
        // The names are compared first because a failure here prints both lists, while the
        // comparison of whole items below only says false.
        EXPECT_EQ(stored.items.keys(), walked.items.keys());
        EXPECT_TRUE(stored.items == walked.items);
        QString why;
        EXPECT_TRUE(stored.compare(root_ + "/pkg", &why).isEmpty()) << why.toStdString();
    }
}

// Names and link targets that JSON must escape, or carry as UTF-8, come
// back from the stored form as they were written.
TEST_F(InstalledFilesTest, ManifestWrittenAndReadBackKeepsEveryNameAndTarget)
{
    FileManifest m;
    m.version = QStringLiteral("1.0 \"quoted\"");
    m.archiveSha256 = QString(64, 'a');
    const QStringList names = {QStringLiteral("plain.txt"), QStringLiteral("with \"quotes\" and \\ backslash"),
                               QStringLiteral("tab\tnew\nline\x01ctl"), QString::fromUtf8("caf\xc3\xa9/\xe6\xa8\xa1\xe5\x9e\x8b.bin"),
                               QStringLiteral("slash/in/folders")};
    qint64 size = 0;
    for (const QString& name : names) {
        FileManifest::Item item;
        // Sizes run from 0 to 4, a different one for each name, so entries that changed places
        // would not compare equal. The hash of a file is 32 raw bytes here, while the archive's
        // hash above is text of 64 hex digits.
        item.size = size++;
        item.sha256 = QByteArray(32, 'b');
        m.items.insert(name, item);
    }
    // A link is described by its target alone; size and hash keep their defaults. The target is
    // bytes rather than a QString, and has a quote, a backslash, a control character and UTF-8 in
    // it.
    FileManifest::Item link;
    link.symlink = true;
    link.target = QByteArray("../\"odd\"\\target\x02") + "\xc3\xa9";
    m.items.insert(QStringLiteral("link"), link);
    const QString path = tmp_.path() + "/written.json";
    ASSERT_TRUE(m.write(path).ok());
    FileManifest back;
    const RepositoryResult read = FileManifest::read(path, &back);
    ASSERT_TRUE(read.ok()) << read.message.toStdString();
    EXPECT_EQ(back.version, m.version);
    EXPECT_EQ(back.archiveSha256, m.archiveSha256);
    EXPECT_EQ(back.items.keys(), m.items.keys());
    EXPECT_TRUE(back.items == m.items);
}

TEST_F(InstalledFilesTest, ManifestThatIsNotOneIsRefused)
{
    const QString path = tmp_.path() + "/m.json";
    const std::vector<std::pair<const char*, QByteArray>> rows = {
        {"not JSON", "{"},
        {"other format", R"({"format":2,"version":"1","sha256":"ab","files":{}})"},
        {"negative size", R"({"format":1,"version":"1","sha256":"ab","files":{"a":{"size":-1,"sha256":"00"}}})"},
        {"entry of no kind", R"({"format":1,"version":"1","sha256":"ab","files":{"a":{}}})"},
        {"file hash not 64 hex digits", R"({"format":1,"version":"1","sha256":"ab","files":{"a":{"size":1,"sha256":"00"}}})"},
        {"file hash not hex", R"({"format":1,"version":"1","sha256":"ab","files":{"a":{"size":1,"sha256":")" + QByteArray(64, 'z') + R"("}}})"},
        {"files not an object", R"({"format":1,"version":"1","sha256":"ab","files":[]})"},
    };
    for (const auto& [name, text] : rows) {
        SCOPED_TRACE(name);
        QFile f(path);
        // The rows share one path: truncating keeps the tail of a longer text from surviving under
        // a shorter one. The file is closed before it is read back, since QFile may hold written
        // bytes in its buffer until then.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        FileManifest m;
        // A mark that must survive: a read that fails leaves the caller's manifest as it was.
        m.version = "kept";
        EXPECT_FALSE(FileManifest::read(path, &m).ok());
        EXPECT_EQ(m.version, "kept");
    }
}

// The need is what remains of the archive, plus the unpacked size, plus the margin. With 400 of
// 1000 bytes downloaded and 300 reusable, 300 remain. A partial of 5000 bytes counts as nothing
// left to fetch, not as minus 4000. Where the unpacked size is -1, the archive's size stands in
// for it.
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
        // Last and with a default, so that rows without reusable files can leave it out.
        qint64 reusable = 0;
    } rows[] = {
        {"nothing there yet", v2, 0, 1000 + 5000 + DiskSpace::kMarginBytes},
        {"half downloaded", v2, 400, 600 + 5000 + DiskSpace::kMarginBytes},
        {"a partial longer than the archive", v2, 5000, 5000 + DiskSpace::kMarginBytes},
        {"format 1 counts the archive again", v1, 0, 1000 + 1000 + DiskSpace::kMarginBytes},
        {"files already here: their bytes of the archive are not fetched", v2, 0, 700 + 5000 + DiskSpace::kMarginBytes, 300},
        {"files already here and a partial", v2, 400, 300 + 5000 + DiskSpace::kMarginBytes, 300},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DiskSpace::needed(row.entry, row.partial, row.reusable), row.need);
    }
}

// What df says this user may still write on the file system of `path`.
qint64 dfAvailable(const QString& path)
{
    QProcess df;
    // Asks for the one column in bytes, so the figure needs no scaling. A df that does not know
    // these options exits with an error, which gives -1 below and makes the callers skip.
    df.start("df", {"--output=avail", "-B1", path});
    if (!df.waitForFinished(20000) || df.exitStatus() != QProcess::NormalExit || df.exitCode() != 0)
        return -1;
    // A good answer is exactly two lines, the column's heading and the number; the empty part
    // after the last newline is dropped.
    const QStringList lines = QString::fromLocal8Bit(df.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    return lines.size() == 2 ? lines[1].trimmed().toLongLong() : -1;
}

// Other processes write to the same disk meanwhile.
constexpr qint64 kFreeSpaceTolerance = qint64(256) << 20;

TEST(DiskSpaceFree, IsToldLikeDfForARootThatExistsOrIsNotMadeYet)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const qint64 df = dfAvailable(tmp.path());
    if (df < 0)
        GTEST_SKIP() << "df cannot tell either";
    // df is asked only about the folder that exists, and its figure holds for the other two as
    // well: they would be made on the same file system.
    for (const QString& path : {tmp.path(), tmp.path() + "/plugins", tmp.path() + "/not/made/yet"}) {
        SCOPED_TRACE(path.toStdString());
        qint64 free = -1;
        QString reason;
        ASSERT_TRUE(DiskSpace::freeBytes(path, &free, &reason)) << reason.toStdString();
        EXPECT_LE(qAbs(free - df), kFreeSpaceTolerance) << free << " vs df " << df;
    }
}

// A folder not made yet is no error, as the test before shows, but these paths could not be made
// or have no fixed place, so the call has to fail with a reason.
TEST(DiskSpaceFree, CannotBeToldOfAPathThatNamesNothingAndSaysWhy)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const struct {
        const char* what;
        QString path;
        const char* reason;
    } rows[] = {
        {"relative", "plugins", "not an absolute path"},
        {"a name too long for any file system", tmp.path() + "/" + QString(300, 'n'), "too long"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        qint64 free = -1;
        QString reason;
        EXPECT_FALSE(DiskSpace::freeBytes(row.path, &free, &reason));
        EXPECT_TRUE(reason.contains(row.reason, Qt::CaseInsensitive)) << reason.toStdString();
    }
}

// The mount table is what a fresh chroot lacks (no /proc, or none of its
// mounts within the new root), while df, which asks the file system, still
// answers there: so must the check. The child's mount table is made empty
// (its pid stays the shell's through exec), the rest of /proc stays for
// the sanitizers' run time.
TEST(DiskSpaceFree, IsToldWithoutAMountTable)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
        GTEST_SKIP() << "hiding the mount table takes root and unshare(1)";
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const qint64 df = dfAvailable(tmp.path());
    if (df < 0)
        GTEST_SKIP() << "df cannot tell either";
    QProcess child;
    // The mount namespace is the child's own and private, so the bind mount does not reach the
    // host. The first word after the script becomes $0 and the rest "$@": exec thus runs
    // OVRA_STORE_CHILD with the root, "-" and "free" as its arguments.
    child.start("unshare", {"--mount", "--propagation", "private", "--", "sh", "-c",
                            "mount --bind /dev/null /proc/$$/mountinfo && exec \"$0\" \"$@\"", OVRA_STORE_CHILD,
                            tmp.path() + "/plugins", "-", "free"});
    ASSERT_TRUE(child.waitForFinished(30000));
    const QString out = QString::fromLocal8Bit(child.readAllStandardOutput() + child.readAllStandardError());
    // Without a "mount table:" line the helper never got to report, so unshare or mount was
    // refused and the test skips. A helper that reported and then failed still goes on to the
    // checks.
    if (child.exitCode() != 0 && !out.contains("mount table:"))
        GTEST_SKIP() << "cannot hide the mount table here: " << out.toStdString();
    // Guards the test itself: with the mount table still visible, a right figure below would prove
    // nothing.
    EXPECT_TRUE(out.contains("mount table: no")) << "the fixture did not hide the mount table: " << out.toStdString();
    const QRegularExpressionMatch free = QRegularExpression("^free (\\d+)$", QRegularExpression::MultilineOption).match(out);
    ASSERT_TRUE(free.hasMatch()) << out.toStdString();
    EXPECT_LE(qAbs(free.captured(1).toLongLong() - df), kFreeSpaceTolerance) << out.toStdString();
}

TEST(DiskSpaceFree, CheckThatCannotTellGoesAheadAndSaysSoOncePerProcess)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The root's name is one that freeBytes() fails on, as the test of such paths shows, so the
    // check has no figure to compare with.
    const PackageStore store(tmp.path() + "/" + QString(300, 'n'));
    IndexEntry entry;
    entry.size = 1000;
    ovratest::QtMessageGuard::Expected warning("ovra.repository", "cannot tell the free space of");
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(DiskSpace::checkRoomFor(store, "pkg", entry, QString()).ok());
    }
    EXPECT_EQ(warning.seen(), 1);
}

// A plug-in root on a small tmpfs of its own.
class SmallDiskTest : public InstalledFilesTest {
protected:
    void SetUp() override
    {
        // The base names root_, which has to exist as a folder before it can be mounted on.
        InstalledFilesTest::SetUp();
        QDir().mkpath(root_);
        QProcess mount;
        mount.start("mount", {"-t", "tmpfs", "-o", "size=48m", "tmpfs", root_});
        if (!mount.waitForFinished(20000) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0)
            GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << mount.readAllStandardError().trimmed().toStdString();
        // Set only after a successful mount. GoogleTest calls TearDown after a skipped SetUp too,
        // and it must not unmount what was never mounted.
        mounted_ = true;
    }
    void TearDown() override
    {
        if (!mounted_)
            return;
        // Unmounting has to come before tmp_ is destroyed with the fixture, as a folder that is
        // still a mount point cannot be removed.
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
    // Installed first to show that the disk takes a package that fits. The state recorded after it
    // already holds what an ordinary fetch leaves in the root, so a difference later is the doing
    // of the big one.
    writeTree(content_ + "/small", {{"weights.bin", randomBytes(100000)}});
    publish(content_, repo_, key_);
    ASSERT_TRUE(fetch("small").ok);
    const RootState before = rootState(root_);

    const FetchOutcome big = fetch("big");
    EXPECT_FALSE(big.ok);
    // The unpacked file alone takes 67108864 bytes and the tmpfs holds 50331648, so the refusal
    // does not depend on how small the archive is. The message has to give both figures.
    EXPECT_TRUE(big.error.contains(QRegularExpression("needs [0-9]+ bytes, [0-9]+ free"))) << big.error.toStdString();
    EXPECT_EQ(big.progressCalls, 0) << "nothing was downloaded";
    EXPECT_EQ(differences(before, rootState(root_)), QStringList());
    EXPECT_EQ(leftovers(root_, {"small"}), QStringList());
    EXPECT_EQ(partialFiles(root_), QStringList());
}

} // namespace
