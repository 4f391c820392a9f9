// Unpacking archives: nothing reaches outside the package folder, names
// from outside are escaped in messages, and what stays inside is written as
// the archive says.
#include "RepoTestKit.h"

#include "host/zpluginconfig.h"
#include "repository/unpack/ArchiveExtractor.h"
#include "repository/unpack/EntryWriter.h"
#include "repository/trust/RepositoryIndex.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <archive_entry.h>

#include <sys/stat.h>

using namespace repotest;
using ovrarepo::ArchiveExtractor;
using ovrarepo::RepositoryError;

class ArchiveSafetyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        dest_ = tmp_.path() + "/dest";
        outside_ = tmp_.path() + "/outside";
        ASSERT_TRUE(QDir().mkpath(dest_));
        ASSERT_TRUE(QDir().mkpath(outside_));
        writeTree(outside_, {{"target", "secret"}});
    }
    QString archive(const QVector<ArchiveItem>& items, const QString& name = "a.tar.gz")
    {
        const QString path = tmp_.path() + '/' + name;
        QFile::remove(path);
        writeArchive(path, items);
        return path;
    }

    QTemporaryDir tmp_;
    QString dest_;
    QString outside_;
};

TEST_F(ArchiveSafetyTest, RefusesEveryEntryThatCouldReachOutside)
{
    using K = ArchiveItem;
    const QByteArray absolute = QFile::encodeName(outside_ + "/abs.txt");
    struct Row {
        const char* what;
        QVector<ArchiveItem> items;
    };
    const Row rows[] = {
        {"dot dot", {{K::File, "../outside/escape.txt", "x", {}}}},
        {"dot dot inside the name", {{K::Dir, "a/", {}, {}}, {K::File, "a/../../outside/escape.txt", "x", {}}}},
        {"absolute path", {{K::File, absolute, "x", {}}}},
        {"backslash", {{K::File, "a\\..\\escape.txt", "x", {}}}},
        {"symlink out, then a file through it", {{K::Symlink, "link", {}, "../outside"}, {K::File, "link/escape.txt", "x", {}}}},
        {"symlink out", {{K::Symlink, "sub/link", {}, "../../outside/target"}}},
        {"symlink absolute", {{K::Symlink, "link", {}, QFile::encodeName(outside_ + "/target")}}},
        {"symlink climbing from another symlink", {{K::Symlink, "here", {}, "."}, {K::Symlink, "up", {}, "here/.."}}},
        {"file through an inside symlink", {{K::Dir, "d/", {}, {}}, {K::Symlink, "s", {}, "d"}, {K::File, "s/escape.txt", "x", {}}}},
        {"hard link out", {{K::Hardlink, "h", {}, "../outside/target"}}},
        {"hard link absolute", {{K::Hardlink, "h", {}, QFile::encodeName(outside_ + "/target")}}},
        {"fifo", {{K::Fifo, "pipe", {}, {}}}},
        {"character device", {{K::CharDevice, "null", {}, {}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QDir(dest_).removeRecursively();
        QDir().mkpath(dest_);
        const ovrarepo::RepositoryResult r = ArchiveExtractor::extractAll(archive(row.items), dest_);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error, RepositoryError::UnsafeArchive) << r.message.toStdString();
        EXPECT_FALSE(QFileInfo::exists(outside_ + "/escape.txt"));
        EXPECT_FALSE(QFileInfo::exists(outside_ + "/abs.txt"));
        EXPECT_FALSE(QFileInfo::exists(tmp_.path() + "/escape.txt"));
        EXPECT_EQ(readTree(outside_), (Tree{{"target", "secret"}}));
    }
}

// The index is one JSON object and nothing else: every reader of the signed
// bytes must see the same document, so no comment and no text after it.

TEST_F(ArchiveSafetyTest, NamesFromOutsideAreEscapedTheSameWayInMessages)
{
    using K = ArchiveItem;
    const struct {
        const char* what;
        QByteArray name;
        const char* shown;
    } rows[] = {
        {"escape sequence", "pkg\x1b[2J", "pkg%1B%5B2J"},
        {"bell", "a\x07-b", "a%07-b"},
        {"C1 control", "x\xc2\x9b", "x%C2%9B"},
        {"invalid UTF-8", "y\xff", "y%FF"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A package of a (signed) index: the name fails the host's rule.
        const QByteArray index = "{\"format\": 1, \"serial\": 1, \"packages\": {\"" + row.name
            + "\": {\"version\": \"1\", \"file\": \"p.tar.gz\", \"size\": 1, \"sha256\": \"" + QByteArray(64, 'a')
            + "\"}}}";
        ovrarepo::RepositoryIndex parsed;
        const ovrarepo::RepositoryResult fromIndex =
            ovrarepo::RepositoryIndex::parse(index, &zpluginconfig::isValidPackageName, &parsed);
        EXPECT_FALSE(fromIndex.ok());
        EXPECT_TRUE(fromIndex.message.contains(QLatin1String(row.shown))) << fromIndex.message.toStdString();

        // An archive entry, refused first for being absolute.
        QDir(dest_).removeRecursively();
        QDir().mkpath(dest_);
        const ovrarepo::RepositoryResult fromArchive =
            ArchiveExtractor::extractAll(archive({{K::File, "/" + row.name, "x", {}}}), dest_);
        EXPECT_FALSE(fromArchive.ok());
        EXPECT_TRUE(fromArchive.message.contains(QLatin1String(row.shown))) << fromArchive.message.toStdString();

        for (const QString& message : {fromIndex.message, fromArchive.message}) {
            for (const QChar c : message)
                EXPECT_FALSE(c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f) || c == QChar::ReplacementCharacter)
                    << "raw character " << c.unicode() << " in " << message.toStdString();
        }
    }
}

TEST_F(ArchiveSafetyTest, UnpacksFilesFoldersAndLinksThatStayInside)
{
    using K = ArchiveItem;
    for (const QString name : {"ok.tar.gz", "ok.zip"}) {
        SCOPED_TRACE(name.toStdString());
        QDir(dest_).removeRecursively();
        QDir().mkpath(dest_);
        QVector<ArchiveItem> items{{K::Dir, "./", {}, {}},
                                   {K::File, "./lib/libx.so.1", "elf", {}},
                                   {K::Symlink, "lib/libx.so", {}, "libx.so.1"},
                                   {K::Symlink, "bin/x", {}, "../lib/libx.so.1"},
                                   {K::File, "a//b/./c.txt", "c", {}}};
        Tree expected{{"lib/libx.so.1", "elf"}, {"lib/libx.so", "elf"}, {"bin/x", "elf"}, {"a/b/c.txt", "c"}};
        if (name.endsWith(".tar.gz")) { // zip has no hard links
            items.append({K::Hardlink, "lib/copy", {}, "lib/libx.so.1"});
            expected.insert("lib/copy", "elf");
        }
        const ovrarepo::RepositoryResult r = ArchiveExtractor::extractAll(archive(items, name), dest_);
        ASSERT_TRUE(r.ok()) << r.message.toStdString();
        EXPECT_EQ(readTree(dest_), expected);
        EXPECT_TRUE(QFileInfo(dest_ + "/bin/x").isSymLink());
    }
}

// Entries are written as tar writes them: a later entry of a name replaces
// the earlier one, folders the archive implies are made, a folder that the
// archive makes read-only still receives its files; and the first failure in
// archive order is the one reported, even when a later entry is read before
// the earlier one is written.
TEST_F(ArchiveSafetyTest, WritesEntriesInArchiveOrderAndReplacesEarlierOnes)
{
    using K = ArchiveItem;
    const auto perm = [](ArchiveItem item, int mode) {
        item.perm = mode;
        return item;
    };
    struct Row {
        const char* what;
        QVector<ArchiveItem> items;
        Tree expected;            // when it unpacks
        const char* refusal;      // when it is refused: a part of the message
    };
    const Row rows[] = {
        {"a file given twice keeps the later", {{K::File, "a.txt", "one"}, {K::File, "a.txt", "two"}}, {{"a.txt", "two"}}, nullptr},
        {"a folder given twice", {{K::Dir, "d/"}, {K::File, "d/x", "x"}, {K::Dir, "d/"}}, {{"d/x", "x"}}, nullptr},
        {"a file replaces an empty folder", {{K::Dir, "d/"}, {K::File, "d", "f"}}, {{"d", "f"}}, nullptr},
        {"a folder replaces a file", {{K::File, "d", "f"}, {K::Dir, "d/"}, {K::File, "d/x", "x"}}, {{"d/x", "x"}}, nullptr},
        {"a file given twice inside a folder", {{K::Dir, "x/"}, {K::File, "x/a", "one"}, {K::File, "x/a", "two"}, {K::File, "x/b", "b"}},
         {{"x/a", "two"}, {"x/b", "b"}}, nullptr},
        {"a folder replaces a file inside a folder", {{K::File, "x/d", "f"}, {K::Dir, "x/d/"}, {K::File, "x/d/y", "y"}}, {{"x/d/y", "y"}}, nullptr},
        {"folders the archive only implies", {{K::File, "a/b/c/d.txt", "d"}, {K::File, "a/e.txt", "e"}}, {{"a/b/c/d.txt", "d"}, {"a/e.txt", "e"}}, nullptr},
        {"a read-only folder gets its files", {perm({K::Dir, "ro/"}, 0555), {K::File, "ro/x", "x"}}, {{"ro/x", "x"}}, nullptr},
        {"a file below a file", {{K::File, "f", "f"}, {K::File, "f/x", "x"}}, {}, "\"f/x\""},
        {"a file does not replace a folder that holds files", {{K::Dir, "d/"}, {K::File, "d/x", "x"}, {K::File, "d", "f"}}, {}, "\"d\""},
        {"the earlier failure is the one reported",
         {{K::File, "f", "f"}, {K::File, "f/x", "x"}, {K::File, "late\x01name", "x"}}, {}, "\"f/x\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QDir(dest_).removeRecursively();
        QDir().mkpath(dest_);
        const ovrarepo::RepositoryResult r = ArchiveExtractor::extractAll(archive(row.items), dest_);
        if (row.refusal == nullptr) {
            ASSERT_TRUE(r.ok()) << r.message.toStdString();
            EXPECT_EQ(readTree(dest_), row.expected);
        } else {
            EXPECT_EQ(r.error, RepositoryError::UnsafeArchive) << r.message.toStdString();
            EXPECT_TRUE(r.message.contains(QLatin1String(row.refusal))) << r.message.toStdString();
        }
        EXPECT_EQ(readTree(outside_), (Tree{{"target", "secret"}}));
        QFile::setPermissions(dest_ + "/ro", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

// The archive's times on files and folders (a folder's also after files were
// written into it), its execute bits, and no set-id bit.
TEST_F(ArchiveSafetyTest, KeepsTimesAndExecuteBitsButNoSetIdBits)
{
    using K = ArchiveItem;
    ArchiveItem tool{K::File, "bin/tool", "#!/bin/sh\n"};
    tool.perm = 04755;
    const ovrarepo::RepositoryResult r =
        ArchiveExtractor::extractAll(archive({{K::Dir, "bin/"}, tool, {K::File, "bin/data.txt", "d"}}), dest_);
    ASSERT_TRUE(r.ok()) << r.message.toStdString();
    const QDateTime archived = QDateTime::fromSecsSinceEpoch(946684800);
    for (const char* name : {"bin", "bin/tool", "bin/data.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(QFileInfo(dest_ + '/' + name).lastModified(), archived);
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dest_ + "/bin/tool").constData(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_FALSE(st.st_mode & (S_ISUID | S_ISGID));
    ASSERT_EQ(::stat(QFile::encodeName(dest_ + "/bin/data.txt").constData(), &st), 0);
    EXPECT_FALSE(st.st_mode & S_IXUSR);
}

// A block of data larger than what may wait to be written is taken in parts,
// each at its offset: the file holds every byte in place.
TEST_F(ArchiveSafetyTest, WriterTakesABlockLargerThanItsQueue)
{
    const QByteArray bytes = randomBytes(int(2 * ovrarepo::EntryWriter::kQueueBytes + 12345));
    const QByteArray folder = QFile::encodeName(QFileInfo(dest_).canonicalFilePath()) + '/';
    ovrarepo::EntryWriter writer(folder, 0, nullptr);
    ovrarepo::EntryWriter::Entry e;
    e.header.reset(archive_entry_new());
    archive_entry_copy_pathname(e.header.get(), (folder + "big.bin").constData());
    archive_entry_set_filetype(e.header.get(), AE_IFREG);
    archive_entry_set_perm(e.header.get(), 0644);
    archive_entry_set_size(e.header.get(), bytes.size() + 100);
    e.name = "big.bin";
    e.shown = "\"big.bin\"";
    e.declaredSize = bytes.size() + 100;
    ASSERT_TRUE(writer.begin(std::move(e)));
    ASSERT_TRUE(writer.data(bytes.constData(), size_t(bytes.size()), 100));
    ASSERT_TRUE(writer.end());
    const ovrarepo::RepositoryResult r = writer.close();
    ASSERT_TRUE(r.ok()) << r.message.toStdString();
    QFile f(dest_ + "/big.bin");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray(100, '\0') + bytes);
}

TEST_F(ArchiveSafetyTest, ReportsADamagedArchive)
{
    const QString path = archive({{ArchiveItem::File, "big.bin", randomBytes(300000), {}}});
    QFile f(path);
    ASSERT_TRUE(f.resize(f.size() / 2));
    const ovrarepo::RepositoryResult r = ArchiveExtractor::extractAll(path, dest_);
    EXPECT_EQ(r.error, RepositoryError::BadArchive) << r.message.toStdString();
    const QString junk = tmp_.path() + "/junk.tar.gz";
    writeTree(tmp_.path(), {{"junk.tar.gz", "not an archive at all"}});
    EXPECT_EQ(ArchiveExtractor::extractAll(junk, dest_).error, RepositoryError::BadArchive);
}
