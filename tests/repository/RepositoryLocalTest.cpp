// The repository client and publisher without a server: index parsing,
// archive safety, publishing, and whole fetches from file:// repositories.
#include "RepoTestKit.h"

#include "EventLoopWait.h"
#include "QtMessageGuard.h"
#include "TestDeployment.h"

#include "HostRepositorySource.h"
#include "host/zpluginconfig.h"
#include "publisher/RepositoryPublisher.h"
#include "repository/unpack/ArchiveExtractor.h"
#include "repository/trust/ChunkVerifier.h"
#include "repository/core/DescriptorWrite.h"
#include "repository/unpack/EntryWriter.h"
#include "repository/trust/RepositoryIndex.h"
#include "repository/core/RepositoryLog.h"
#include "repository/RepositoryPackageSource.h"
#include "repository/transport/RepositorySettings.h"
#include "repository/core/Sha256.h"
#include "repository/store/TreeRemoval.h"
#include "repository/transport/UrlFetch.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <archive_entry.h>

#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace repotest;
using ovrarepo::ArchiveExtractor;
using ovrarepo::ArchiveFormat;
using ovrarepo::RepositoryError;
using ovrarepo::RepositoryIndex;
using ovrarepo::RepositoryPackageSource;
using ovrarepo::RepositoryPublisher;

namespace {

const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

QByteArray indexWith(const QByteArray& packageJson, const QByteArray& head = R"("format":1,"serial":3)")
{
    return "{" + head + R"(,"packages":{)" + packageJson + "}}";
}

QByteArray entryJson(const QByteArray& version, const QByteArray& file, const QByteArray& size, const QByteArray& sha)
{
    return R"({"version":)" + version + R"(,"file":)" + file + R"(,"size":)" + size + R"(,"sha256":)" + sha + "}";
}

// A format-2 entry of `size` bytes: `extra` replaces the chunk members when given.
QByteArray entry2Json(const QByteArray& size, const QByteArray& chunkSize, int chunks, const QByteArray& unpacked = "100",
                      const QByteArray& chunkHash = QByteArray("\"") + kSha + "\"")
{
    QByteArray list;
    for (int i = 0; i < chunks; ++i)
        list += (i > 0 ? "," : "") + chunkHash;
    return R"({"version":"1","file":"p.tar.zst","size":)" + size + R"(,"sha256":")" + kSha + R"(","unpackedSize":)" + unpacked
        + R"(,"chunkSize":)" + chunkSize + R"(,"chunks":[)" + list + "]}";
}

} // namespace

TEST(RepositoryIndexParse, AcceptsTheFormatAndRefusesEveryBrokenField)
{
    const QByteArray sha = QByteArray("\"") + kSha + "\"";
    const QByteArray good = entryJson(R"("1.0")", R"("p-1.0.tar.gz")", "10", sha);
    struct Row {
        const char* what;
        QByteArray json;
        bool ok;
    };
    const QByteArray deep = QByteArray(5000, '[') + QByteArray(5000, ']');
    const Row rows[] = {
        {"valid", indexWith(R"("p":)" + good), true},
        {"valid, no packages", indexWith(""), true},
        {"unknown members ignored", indexWith(R"("p":)" + good, R"("format":1,"serial":3,"note":"x")"), true},
        {"not JSON", "{format", false},
        {"top level array", "[1]", false},
        {"deep nesting", R"({"format":1,"serial":1,"packages":{},"x":)" + deep + "}", false},
        {"format 3", indexWith("", R"("format":3,"serial":3)"), false},
        {"format 0", indexWith("", R"("format":0,"serial":3)"), false},
        {"format 2, valid", indexWith(R"("p":)" + entry2Json("10000", "4096", 3), R"("format":2,"serial":3)"), true},
        {"format 2, exact chunks", indexWith(R"("p":)" + entry2Json("8192", "4096", 2), R"("format":2,"serial":3)"), true},
        {"format 2, empty archive", indexWith(R"("p":)" + entry2Json("0", "4096", 0), R"("format":2,"serial":3)"), true},
        {"format 2, one chunk short", indexWith(R"("p":)" + entry2Json("10000", "4096", 2), R"("format":2,"serial":3)"), false},
        {"format 2, one chunk more", indexWith(R"("p":)" + entry2Json("8192", "4096", 3), R"("format":2,"serial":3)"), false},
        {"format 2, chunk size too small", indexWith(R"("p":)" + entry2Json("100", "16", 7), R"("format":2,"serial":3)"), false},
        {"format 2, chunk size too large", indexWith(R"("p":)" + entry2Json("100", "134217728", 1), R"("format":2,"serial":3)"), false},
        {"format 2, chunk size zero", indexWith(R"("p":)" + entry2Json("0", "0", 0), R"("format":2,"serial":3)"), false},
        {"format 2, chunk size string", indexWith(R"("p":)" + entry2Json("100", R"("4096")", 1), R"("format":2,"serial":3)"), false},
        {"format 2, unpacked negative", indexWith(R"("p":)" + entry2Json("100", "4096", 1, "-1"), R"("format":2,"serial":3)"), false},
        {"format 2, unpacked fraction", indexWith(R"("p":)" + entry2Json("100", "4096", 1, "1.5"), R"("format":2,"serial":3)"), false},
        {"format 2, chunk not hex", indexWith(R"("p":)" + entry2Json("100", "4096", 1, "1", R"("xyz")"), R"("format":2,"serial":3)"), false},
        {"format 2, chunk as number", indexWith(R"("p":)" + entry2Json("100", "4096", 1, "1", "7"), R"("format":2,"serial":3)"), false},
        {"format 2, no chunk members", indexWith(R"("p":)" + good, R"("format":2,"serial":3)"), false},
        {"format 2, chunks as object", indexWith(R"("p":{"version":"1","file":"p.zip","size":1,"sha256":")" + QByteArray(kSha)
                                                     + R"(","unpackedSize":1,"chunkSize":4096,"chunks":{}})",
                                                 R"("format":2,"serial":3)"),
         false},
        {"format as string", indexWith("", R"("format":"1","serial":3)"), false},
        {"negative serial", indexWith("", R"("format":1,"serial":-1)"), false},
        {"fractional serial", indexWith("", R"("format":1,"serial":1.5)"), false},
        {"serial missing", indexWith("", R"("format":1)"), false},
        {"packages is array", R"({"format":1,"serial":1,"packages":[]})", false},
        {"package is string", indexWith(R"("p":"x")"), false},
        {"name with slash", indexWith(R"("a/b":)" + good), false},
        {"name with dot dot", indexWith(R"("..":)" + good), false},
        {"name reserved", indexWith(R"(".ovra":)" + good), false},
        {"version number", indexWith(R"("p":)" + entryJson("1", R"("p.tar.gz")", "10", sha)), false},
        {"version empty", indexWith(R"("p":)" + entryJson(R"("")", R"("p.tar.gz")", "10", sha)), false},
        {"version with space", indexWith(R"("p":)" + entryJson(R"("1 0")", R"("p.tar.gz")", "10", sha)), false},
        {"file with slash", indexWith(R"("p":)" + entryJson(R"("1")", R"("../p.tar.gz")", "10", sha)), false},
        {"file with backslash", indexWith(R"("p":)" + entryJson(R"("1")", R"("a\\p.tar.gz")", "10", sha)), false},
        {"file with scheme", indexWith(R"("p":)" + entryJson(R"("1")", R"("http:p.tar.gz")", "10", sha)), false},
        {"file hidden", indexWith(R"("p":)" + entryJson(R"("1")", R"(".p.tar.gz")", "10", sha)), false},
        {"file unknown type", indexWith(R"("p":)" + entryJson(R"("1")", R"("p.rar")", "10", sha)), false},
        {"file as number", indexWith(R"("p":)" + entryJson(R"("1")", "7", "10", sha)), false},
        {"size negative", indexWith(R"("p":)" + entryJson(R"("1")", R"("p.zip")", "-1", sha)), false},
        {"size string", indexWith(R"("p":)" + entryJson(R"("1")", R"("p.zip")", R"("10")", sha)), false},
        {"size fraction", indexWith(R"("p":)" + entryJson(R"("1")", R"("p.zip")", "1.5", sha)), false},
        {"sha short", indexWith(R"("p":)" + entryJson(R"("1")", R"("p.zip")", "10", R"("abc")")), false},
        {"sha not hex", indexWith(R"("p":)" + entryJson(R"("1")", R"("p.zip")", "10", QByteArray("\"") + QByteArray(64, 'g') + "\"")), false},
        {"sha as object", indexWith(R"("p":)" + entryJson(R"("1")", R"("p.zip")", "10", "{}")), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RepositoryIndex index;
        index.setSerial(99);
        const ovrarepo::RepositoryResult r = RepositoryIndex::parse(row.json, &zpluginconfig::isValidPackageName, &index);
        EXPECT_EQ(r.ok(), row.ok) << r.message.toStdString();
        if (row.ok) {
            EXPECT_EQ(index.serial(), 3u);
        } else {
            EXPECT_EQ(r.error, RepositoryError::MalformedIndex);
            EXPECT_FALSE(r.message.isEmpty());
            EXPECT_EQ(index.serial(), 99u) << "a refused index must leave the output alone";
        }
    }
}

TEST(RepositoryIndexParse, WritesWhatItReadsWithHashesInLowerCase)
{
    RepositoryIndex index;
    const QByteArray upper = QByteArray(kSha).toUpper();
    ASSERT_TRUE(RepositoryIndex::parse(indexWith(R"("p":)" + entryJson(R"("2.1")", R"("p-2.1.tar.zst")", "12345", "\"" + upper + "\"")), &zpluginconfig::isValidPackageName,
                                       &index)
                    .ok());
    ASSERT_NE(index.find("p"), nullptr);
    EXPECT_EQ(index.find("p")->sha256, QString(kSha));
    EXPECT_EQ(index.find("q"), nullptr);
    RepositoryIndex again;
    ASSERT_TRUE(RepositoryIndex::parse(index.toJson(), &zpluginconfig::isValidPackageName, &again).ok());
    ASSERT_NE(again.find("p"), nullptr);
    EXPECT_EQ(again.serial(), 3u);
    EXPECT_EQ(again.find("p")->version, "2.1");
    EXPECT_EQ(again.find("p")->file, "p-2.1.tar.zst");
    EXPECT_EQ(again.find("p")->size, 12345);
    EXPECT_FALSE(again.find("p")->hasChunks()) << "a format-1 entry is written back as one";
}

TEST(RepositoryIndexParse, KeepsTheChunkListOfFormatTwoInOrder)
{
    const QByteArray a(64, 'a'), b(64, 'B');
    const QByteArray json = indexWith(R"("p":{"version":"1","file":"p.tar.zst","size":5000,"sha256":")" + QByteArray(kSha)
                                          + R"(","unpackedSize":123456,"chunkSize":4096,"chunks":[")" + a + R"(",")" + b + R"("]})",
                                      R"("format":2,"serial":3)");
    RepositoryIndex index;
    ASSERT_TRUE(RepositoryIndex::parse(json, &zpluginconfig::isValidPackageName, &index).ok());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "as read" : "written and read again");
        const ovrarepo::IndexEntry* e = index.find("p");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->unpackedSize, 123456);
        EXPECT_EQ(e->chunkSize, 4096);
        EXPECT_EQ(e->chunks, (QVector<QByteArray>{QByteArray::fromHex(a), QByteArray::fromHex(b.toLower())}));
        EXPECT_TRUE(index.toJson().contains(R"("format" : 2)"));
        RepositoryIndex again;
        ASSERT_TRUE(RepositoryIndex::parse(index.toJson(), &zpluginconfig::isValidPackageName, &again).ok());
        index = again;
    }
}

TEST(ChunkVerifierTest, ChecksEachChunkWhenItsLastByteArrivesInAnyOrder)
{
    // 10 KiB in 4 KiB chunks: 4096, 4096 and 2048 bytes.
    const QByteArray data = randomBytes(10 << 10);
    ovrarepo::IndexEntry entry;
    entry.size = data.size();
    entry.sha256 = ovrarepo::Sha256::hexOf(data);
    entry.chunkSize = 4096;
    entry.unpackedSize = 0;
    for (int at = 0; at < data.size(); at += 4096) {
        ovrarepo::Sha256 h;
        h.add(data.mid(at, 4096));
        entry.chunks.append(h.finish());
    }
    QByteArray spoiled = data;
    spoiled[5000] = static_cast<char>(~spoiled[5000]);
    struct Add {
        qint64 offset;
        qint64 length;
        bool spoil;
    };
    struct Row {
        const char* what;
        QVector<Add> adds;
        QVector<int> verified;
        QVector<int> failed;
        bool refused; // the last add is refused
    };
    const Row rows[] = {
        {"all at once", {{0, 10240, false}}, {0, 1, 2}, {}, false},
        {"pieces across chunk ends", {{0, 5000, false}, {5000, 5240, false}}, {0, 1, 2}, {}, false},
        {"last chunk first, then the others", {{8192, 2048, false}, {4096, 4096, false}, {0, 4096, false}}, {2, 1, 0}, {}, false},
        {"interleaved halves of two chunks", {{0, 2048, false}, {4096, 2048, false}, {2048, 2048, false}, {6144, 2048, false}}, {0, 1}, {}, false},
        {"a damaged chunk fails alone", {{0, 10240, true}}, {0, 2}, {1}, false},
        {"asked again from its start after failing", {{4096, 4096, true}, {4096, 4096, false}}, {1}, {1}, false},
        {"started over from its first byte", {{0, 3000, false}, {0, 4096, false}}, {0}, {}, false},
        {"a gap inside a chunk", {{0, 1000, false}, {2000, 1000, false}}, {}, {}, true},
        {"bytes not following the chunk's", {{100, 50, false}}, {}, {}, true},
        {"past the end", {{8192, 4096, false}}, {}, {}, true},
        {"negative offset", {{-1, 10, false}}, {}, {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ovrarepo::ChunkVerifier v(entry);
        ASSERT_EQ(v.count(), 3);
        EXPECT_EQ(v.lengthOf(2), 2048);
        ovrarepo::ChunkVerifier::Outcome out;
        bool refused = false;
        for (const Add& a : row.adds) {
            const QByteArray& src = a.spoil ? spoiled : data;
            const QByteArray piece = a.offset >= 0 ? src.mid(static_cast<int>(a.offset), static_cast<int>(a.length)) : QByteArray(10, 'x');
            refused = !v.add(a.offset, piece.constData(), a.offset >= 0 ? a.length : 10, &out).ok();
        }
        EXPECT_EQ(refused, row.refused);
        EXPECT_EQ(out.verified, row.verified);
        EXPECT_EQ(out.failed, row.failed);
    }
    // Without a chunk list (format 1) the archive is one chunk, its SHA-256.
    ovrarepo::IndexEntry whole = entry;
    whole.chunkSize = 0;
    whole.chunks.clear();
    const ovrarepo::ChunkVerifier one(whole);
    EXPECT_EQ(one.count(), 1);
    EXPECT_TRUE(one.check(0, data.constData(), data.size()));
    EXPECT_FALSE(one.check(0, spoiled.constData(), spoiled.size()));
}

TEST(UrlFetchRetryAfter, ReadsSecondsAndDatesAndRefusesTheRest)
{
    const QDateTime now(QDate(1994, 11, 6), QTime(8, 49, 30), Qt::UTC);
    struct Row {
        const char* value;
        qint64 ms;
    };
    const Row rows[] = {
        {"0", 0},
        {"1", 1000},
        {" 120 ", 120000},
        {"99999999999", 86400000}, // a day is as long as it gets; the cap comes after
        {"Sun, 06 Nov 1994 08:49:37 GMT", 7000},
        {"Sun, 06 Nov 1994 08:00:00 GMT", 0}, // already past
        {"", -1},
        {"-1", -1},
        {"1.5", -1},
        {"soon", -1},
        {"Sun, 06 Nov 1994 08:49:37 PST", -1},
        {"Sun, 06 Nov 1994 25:49:37 GMT", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(ovrarepo::UrlFetch::parseRetryAfter(row.value, now), row.ms);
    }
}

TEST(DescriptorWriteTest, WritesEverythingWhereAskedAndReportsTheSystemsReason)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath("out.bin"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const QByteArray big(3 << 20, 'a'); // more than one write() usually takes into a pipe or file at once
    EXPECT_EQ(ovrarepo::DescriptorWrite::writeAll(fd, big.constData(), big.size()), 0);
    EXPECT_EQ(ovrarepo::DescriptorWrite::writeAllAt(fd, 1, "xyz", 3), 0);
    EXPECT_EQ(ovrarepo::DescriptorWrite::writeAllAt(fd, -1, "xyz", 3), EINVAL);
    ::close(fd);
    QFile f(dir.filePath("out.bin"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray back = f.readAll();
    EXPECT_EQ(back.size(), big.size());
    EXPECT_EQ(back.left(5), QByteArray("axyza"));

    const int readOnly = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_EQ(ovrarepo::DescriptorWrite::writeAll(readOnly, "x", 1), EBADF);
    ::close(readOnly);
}

TEST(RepositoryLogging, DebugLinesAreOffAndWarningsOnUnlessSwitchedOn)
{
    if (qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        GTEST_SKIP() << "QT_LOGGING_RULES is set";
    EXPECT_STREQ(ovrarepo::lcRepository().categoryName(), "ovra.repository");
    EXPECT_FALSE(ovrarepo::lcRepository().isDebugEnabled());
    EXPECT_TRUE(ovrarepo::lcRepository().isInfoEnabled());
    EXPECT_TRUE(ovrarepo::lcRepository().isWarningEnabled());
}

TEST(RepositorySettingsFromHost, ReadsTheRetrySettingsAndKeepsTheDefaultsForBadValues)
{
    ovratest::TestDeployment deployment;
    const ovrarepo::RepositorySettings defaults;
    deployment.setSetting("repository/retryAttempts", 5);
    deployment.setSetting("repository/retryDelay", 250);
    deployment.setSetting("repository/retryAfterCap", 2000);
    ovrarepo::RepositorySettings s = ovrarepo::hostRepositorySettings();
    EXPECT_EQ(s.maxAttempts, 5);
    EXPECT_EQ(s.retryDelayMs, 250);
    EXPECT_EQ(s.retryAfterCapMs, 2000);
    deployment.setSetting("repository/retryAttempts", 0);
    deployment.setSetting("repository/retryDelay", "soon");
    deployment.setSetting("repository/retryAfterCap", -1);
    s = ovrarepo::hostRepositorySettings();
    EXPECT_EQ(s.maxAttempts, defaults.maxAttempts);
    EXPECT_EQ(s.retryDelayMs, defaults.retryDelayMs);
    EXPECT_EQ(s.retryAfterCapMs, defaults.retryAfterCapMs);
}

TEST(RepositorySettingsFromHost, InstallsAreDurableUnlessTurnedOffByName)
{
    struct Row {
        const char* value; // nullptr: not set
        ovrarepo::Durability durability;
        bool warns;
    };
    const Row rows[] = {
        {nullptr, ovrarepo::Durability::Auto, false},
        {"true", ovrarepo::Durability::Auto, false},
        {"false", ovrarepo::Durability::Off, false},
        {"no", ovrarepo::Durability::Auto, true}, // a typo never turns it off
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value != nullptr ? row.value : "not set");
        ovratest::TestDeployment deployment;
        if (row.value != nullptr)
            deployment.setSetting("repository/durableInstall", row.value);
        ovratest::QtMessageGuard::Expected warning("ovra.host.repository", "durableInstall");
        EXPECT_EQ(ovrarepo::hostRepositorySettings().durability, row.durability);
        EXPECT_EQ(warning.seen() > 0, row.warns);
    }
}

// A numeric setting that is there but not a number in its range is told,
// and the source refuses fetches with it: a safety bound such as
// maxUnpackedBytes is never raised to its default without a word.
TEST(RepositorySettingsFromHost, MalformedNumericSettingIsReportedAndNeverTakenAsTheDefault)
{
    const struct {
        const char* key;
        const char* value;
        bool accepted;
    } rows[] = {
        {"maxUnpackedBytes", "1048576", true},
        {"maxUnpackedBytes", " 4096 ", true},
        {"maxUnpackedBytes", "-5", false},
        {"maxUnpackedBytes", "abc", false},
        {"maxUnpackedBytes", "99999999999999999999", false},
        {"maxUnpackedBytes", "12abc", false},
        {"maxUnpackedBytes", "1.5e9", false},
        {"parallelConnections", "17", false},
        {"retryAttempts", "", false},
        {"connectTimeout", "\x1b[2J", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + "=" + row.value);
        ovratest::TestDeployment deployment;
        deployment.setSetting(QStringLiteral("repository/") + row.key, QString::fromUtf8(row.value));
        const ovrarepo::RepositorySettings s = ovrarepo::hostRepositorySettings();
        if (row.accepted) {
            EXPECT_EQ(s.problem, QString());
            continue;
        }
        EXPECT_TRUE(s.problem.contains(QLatin1String(row.key))) << s.problem.toStdString();
        EXPECT_FALSE(s.problem.contains(QChar(0x1b))) << "the value reaches the message raw";
        EXPECT_EQ(s.maxUnpackedBytes, ovrarepo::RepositorySettings().maxUnpackedBytes);
    }
}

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
TEST(RepositoryIndexText, OnlyOneObjectWithoutCommentsIsAnIndex)
{
    const QByteArray entry = "\"p\": {\"version\": \"1\", \"file\": \"p.tar.gz\", \"size\": 1, \"sha256\": \""
        + QByteArray(64, 'a') + "\"}";
    const QByteArray body = "{\"format\": 1, \"serial\": 7, \"packages\": {" + entry + "}}";
    const struct {
        const char* what;
        QByteArray text;
        bool accepted;
    } rows[] = {
        {"the object", body, true},
        {"white space around it", " \r\n\t" + body + "\n\n ", true},
        {"a slash inside a string", "{\"format\": 1, \"serial\": 7, \"x\": \"a//b/*c*/\", \"packages\": {" + entry + "}}", true},
        {"an escaped quote inside a string", "{\"format\": 1, \"serial\": 7, \"x\": \"a\\\"}x\", \"packages\": {" + entry + "}}", true},
        {"a block comment between members", "{\"format\": 1, /*c*/ \"serial\": 7, \"packages\": {" + entry + "}}", false},
        {"a line comment after it", body + " // signed", false},
        {"a comment before it", "/* x */" + body, false},
        {"text after it", body + " x", false},
        {"a second object", body + body, false},
        {"a NUL after it", body + QByteArray(1, '\0'), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ovrarepo::RepositoryIndex index;
        const ovrarepo::RepositoryResult r = ovrarepo::RepositoryIndex::parse(row.text, &zpluginconfig::isValidPackageName, &index);
        EXPECT_EQ(r.ok(), row.accepted) << r.message.toStdString();
        if (row.accepted) {
            EXPECT_EQ(index.serial(), 7u);
            EXPECT_NE(index.find("p"), nullptr);
        } else {
            EXPECT_EQ(r.error, RepositoryError::MalformedIndex);
        }
    }
}

// Names from outside reach messages escaped, never with a raw control
// character: package names of an index as entry names of an archive.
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

class PublisherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        content_ = tmp_.path() + "/content";
        repo_ = tmp_.path() + "/repo";
        writeTree(content_, {{"alpha/model.bin", randomBytes(5000)}, {"alpha/sub/conf.json", "{}"}, {"beta/x.txt", "beta"}});
    }
    QTemporaryDir tmp_;
    Key key_;
    QString content_;
    QString repo_;
};

TEST_F(PublisherTest, KeygenWritesAPrivateKeyOnlyTheOwnerCanReadAndNeverOverwrites)
{
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(key_.privateKeyPath).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(key_.publicRaw.size(), 32);
    QFile pem(key_.privateKeyPath);
    ASSERT_TRUE(pem.open(QIODevice::ReadOnly));
    const QByteArray before = pem.readAll();
    EXPECT_TRUE(before.startsWith("-----BEGIN PRIVATE KEY-----"));
    QString pub;
    const ovrarepo::RepositoryResult again = RepositoryPublisher::keygen(key_.privateKeyPath, &pub);
    EXPECT_EQ(again.error, RepositoryError::KeyError);
    EXPECT_TRUE(pub.isEmpty());
    pem.seek(0);
    EXPECT_EQ(pem.readAll(), before);
}

TEST_F(PublisherTest, PacksEveryFormatSoThatVerifyAccepts)
{
    for (ArchiveFormat format : {ArchiveFormat::TarGz, ArchiveFormat::TarZst, ArchiveFormat::Zip}) {
        SCOPED_TRACE(static_cast<int>(format));
        const QString repo = repo_ + QString::number(static_cast<int>(format));
        const auto packed = RepositoryPublisher::pack(content_, repo, key_.privateKeyPath, format, 4096);
        ASSERT_TRUE(packed.result.ok()) << packed.result.message.toStdString();
        EXPECT_EQ(packed.serial, 1u);
        EXPECT_EQ(packed.packages, (QStringList{"alpha", "beta"}));
        const auto verified = RepositoryPublisher::verify(repo, key_.publicBase64);
        EXPECT_TRUE(verified.result.ok()) << verified.result.message.toStdString();
        EXPECT_EQ(verified.serial, 1u);
        const Entry alpha = publishedEntry(repo, "alpha");
        EXPECT_TRUE(alpha.file.endsWith(ovrarepo::ArchiveWriter::extension(format))) << alpha.file.toStdString();
        // Format 2: the files' bytes, and a hash per 4 KiB of the archive.
        EXPECT_EQ(alpha.unpackedSize, 5000 + 2);
        EXPECT_EQ(alpha.chunkSize, 4096);
        QVector<QByteArray> chunks;
        QString sha;
        ASSERT_TRUE(ovrarepo::ChunkVerifier::hashFile(repo + '/' + alpha.file, 4096, &chunks, &sha).ok());
        EXPECT_EQ(chunks.size(), (alpha.size + 4095) / 4096);
        EXPECT_EQ(alpha.chunks, chunks);
        EXPECT_EQ(sha, alpha.sha256);
        const QString out = tmp_.path() + "/unpacked" + QString::number(static_cast<int>(format));
        QDir().mkpath(out);
        ASSERT_TRUE(ArchiveExtractor::extractAll(repo + '/' + alpha.file, out).ok());
        EXPECT_EQ(readTree(out), readTree(content_ + "/alpha"));
    }
}

TEST_F(PublisherTest, RefusesChunkSizesOutsideTheFormat)
{
    for (qint64 chunkSize : {qint64(0), qint64(4095), qint64(64 << 20) + 1}) {
        SCOPED_TRACE(chunkSize);
        const auto packed = RepositoryPublisher::pack(content_, repo_, key_.privateKeyPath, ArchiveFormat::TarGz, chunkSize);
        EXPECT_EQ(packed.result.error, RepositoryError::InvalidInput);
        EXPECT_FALSE(QFileInfo::exists(repo_ + "/index.json"));
    }
}

TEST(TreeRemovalTest, RemovesNamesThatAreNotTextWithoutFollowingLinks)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QByteArray base = QFile::encodeName(tmp.path());
    const QByteArray outside = base + "/outside";
    const QByteArray tree = base + "/tree";
    ASSERT_EQ(::mkdir(outside.constData(), 0755), 0);
    writeTree(tmp.path() + "/outside", {{"keep.txt", "keep"}});
    // Names Qt cannot turn into text and back, at several depths.
    for (const QByteArray& dir : {tree, tree + "/\xff\xfe", tree + "/\xff\xfe/a\x01b"})
        ASSERT_EQ(::mkdir(dir.constData(), 0755), 0) << dir.toHex().constData();
    for (const QByteArray& file : {tree + "/\xff\xfe/f\x80", tree + "/\xff\xfe/a\x01b/\xc0\xaf"}) {
        const int fd = ::open(file.constData(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << file.toHex().constData();
        ::close(fd);
    }
    ASSERT_EQ(::symlink(outside.constData(), (tree + "/\xff\xfe/link").constData()), 0);
    EXPECT_TRUE(ovrarepo::TreeRemoval::remove(tree));
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/tree"));
    EXPECT_EQ(readTree(tmp.path() + "/outside"), (Tree{{"keep.txt", "keep"}})) << "a symlink was followed";
    EXPECT_TRUE(ovrarepo::TreeRemoval::remove(tree)) << "nothing there is success";
}

TEST_F(PublisherTest, SerialGrowsAndVersionsFollowTheManifestOrTheContent)
{
    ASSERT_EQ(publish(content_, repo_, key_), 1u);
    const Entry first = publishedEntry(repo_, "alpha");
    EXPECT_TRUE(first.version.startsWith('c'));
    ASSERT_EQ(publish(content_, repo_, key_), 2u);
    const Entry same = publishedEntry(repo_, "alpha");
    EXPECT_EQ(same.version, first.version);
    EXPECT_EQ(same.sha256, first.sha256) << "the same content must give the same archive";

    writeTree(content_, {{"alpha/sub/conf.json", "{\"changed\":1}"}});
    ASSERT_EQ(publish(content_, repo_, key_), 3u);
    EXPECT_NE(publishedEntry(repo_, "alpha").version, first.version);

    writeTree(content_, {{"manifest.json", R"({"versions":{"beta":"2.0.1"}})"}});
    ASSERT_EQ(publish(content_, repo_, key_), 4u);
    EXPECT_EQ(publishedEntry(repo_, "beta").version, "2.0.1");
    EXPECT_EQ(publishedEntry(repo_, "beta").file, "beta-2.0.1.tar.gz");

    writeTree(content_, {{"manifest.json", R"({"versions":{"gamma":"1"}})"}});
    const auto unknown = RepositoryPublisher::pack(content_, repo_, key_.privateKeyPath, ArchiveFormat::TarGz);
    EXPECT_EQ(unknown.result.error, RepositoryError::InvalidInput);
    writeTree(content_, {{"manifest.json", R"({"versions":{"beta":7}})"}});
    EXPECT_EQ(RepositoryPublisher::pack(content_, repo_, key_.privateKeyPath, ArchiveFormat::TarGz).result.error,
              RepositoryError::InvalidInput);
}

TEST_F(PublisherTest, VerifyFindsEveryFault)
{
    publish(content_, repo_, key_);
    const Entry alpha = publishedEntry(repo_, "alpha");
    const Entry beta = publishedEntry(repo_, "beta");
    const Key other = makeKey(tmp_.path(), "other");
    EXPECT_EQ(RepositoryPublisher::verify(repo_, other.publicBase64).result.error, RepositoryError::BadSignature);
    EXPECT_EQ(RepositoryPublisher::verify(repo_, "not base64!").result.error, RepositoryError::KeyError);

    QFile a(repo_ + '/' + alpha.file);
    ASSERT_TRUE(a.open(QIODevice::ReadWrite));
    QByteArray bytes = a.readAll();
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    a.seek(0);
    a.write(bytes);
    a.close();
    ASSERT_TRUE(QFile::remove(repo_ + '/' + beta.file));
    const auto verified = RepositoryPublisher::verify(repo_, key_.publicBase64);
    EXPECT_FALSE(verified.result.ok());
    EXPECT_EQ(verified.problems.size(), 2) << verified.problems.join('\n').toStdString();

    QFile index(repo_ + "/index.json");
    ASSERT_TRUE(index.open(QIODevice::Append));
    index.write(" ");
    index.close();
    EXPECT_EQ(RepositoryPublisher::verify(repo_, key_.publicBase64).result.error, RepositoryError::BadSignature);
}

// Whole fetches from a file:// repository.
class LocalFetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        content_ = tmp_.path() + "/content";
        repo_ = tmp_.path() + "/repo";
        root_ = tmp_.path() + "/plugins";
        v1_ = {{"model.bin", randomBytes(200000)}, {"conf/run.json", "{\"v\":1}"}, {"old-only.txt", "old"}};
        writeTree(content_ + "/pkg", v1_);
    }
    std::unique_ptr<RepositoryPackageSource> source(const QUrl& url = QUrl())
    {
        return std::make_unique<RepositoryPackageSource>(root_, settingsFor(url.isEmpty() ? QUrl::fromLocalFile(repo_) : url, key_));
    }
    void expectClean(const QStringList& packages)
    {
        EXPECT_EQ(leftovers(root_, packages), QStringList());
    }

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
    EXPECT_EQ(out.progressCalls, 0);
    EXPECT_EQ(readTree(root_ + "/pkg"), v1_);
    expectClean({"pkg"});
}

TEST_F(LocalFetchTest, NewVersionReplacesTheOldOneWhole)
{
    publish(content_, repo_, key_);
    auto src = source();
    ASSERT_TRUE(fetchAndWait(*src, "pkg").ok);
    QDir(content_ + "/pkg").removeRecursively();
    const Tree v2{{"model.bin", randomBytes(1000)}, {"conf/run.json", "{\"v\":2}"}, {"new-only.txt", "new"}};
    writeTree(content_ + "/pkg", v2);
    publish(content_, repo_, key_);
    const FetchOutcome out = fetchAndWait(*source(), "pkg");
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(readTree(root_ + "/pkg"), v2);
    expectClean({"pkg"});
}

TEST_F(LocalFetchTest, UntrustedIndexIsRefusedAndAnInstalledCopyStays)
{
    publish(content_, repo_, key_); // serial 1
    const QString serial1 = tmp_.path() + "/serial1";
    QDir().mkpath(serial1);
    QFile::copy(repo_ + "/index.json", serial1 + "/index.json");
    QFile::copy(repo_ + "/index.json.sig", serial1 + "/index.json.sig");
    const Key stranger = makeKey(tmp_.path(), "stranger");

    struct Row {
        const char* what;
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
             b.replace("\"serial\"", "\"serial\" ");
             writeTree(repo_, {{"index.json", b}});
         },
         "not signed"},
        {"signature of another key", [&] { writeIndex(repo_, 5, {{"pkg", publishedEntry(serial1, "pkg")}}, stranger); }, "not signed"},
        {"signature not Base64", [&] { writeTree(repo_, {{"index.json.sig", "%%%"}}); }, "not signed"},
        {"signature missing", [&] { QFile::remove(repo_ + "/index.json.sig"); }, "not found"},
        {"index rolled back to serial 1", [&] {
             QFile::remove(repo_ + "/index.json");
             QFile::remove(repo_ + "/index.json.sig");
             QFile::copy(serial1 + "/index.json", repo_ + "/index.json");
             QFile::copy(serial1 + "/index.json.sig", repo_ + "/index.json.sig");
         },
         "older than serial 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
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
    writeArchive(repo_ + "/pkg-1.tar.gz", {{ArchiveItem::File, "fine.txt", "x", {}}, {ArchiveItem::Symlink, "evil", {}, "../../../etc"}});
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
    const FetchOutcome missing = fetchAndWait(*source(gone), "other");
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.error.contains("does not exist")) << missing.error.toStdString();
    expectClean({"pkg"});
}

TEST_F(LocalFetchTest, RefusesBadNamesUnknownPackagesAndUnusableSettings)
{
    publish(content_, repo_, key_);
    auto src = source();
    for (const char* name : {"", "../pkg", "a/b", ".ovra"}) {
        SCOPED_TRACE(name);
        const FetchOutcome out = fetchAndWait(*src, name);
        EXPECT_FALSE(out.ok);
    }
    const FetchOutcome unknown = fetchAndWait(*src, "nothere");
    EXPECT_FALSE(unknown.ok);
    EXPECT_TRUE(unknown.error.contains("does not offer")) << unknown.error.toStdString();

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
        ovrarepo::RepositorySettings s = settingsFor(QUrl::fromLocalFile(repo_), key_);
        row.spoil(s);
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
    ASSERT_EQ(::mkdir(raw.constData(), 0755), 0);
    writeTree(root_ + "/.ovra/staging/pkg.Zz99Yy", {{"x", "x"}});
    ASSERT_EQ(::mkdir((QFile::encodeName(root_ + "/.ovra/staging/pkg.Zz99Yy/") + "\xfe").constData(), 0755), 0);
    publish(content_, repo_, key_);
    auto src = source();
    EXPECT_EQ(leftovers(root_, {}), QStringList());
    ASSERT_TRUE(fetchAndWait(*src, "pkg").ok);
    expectClean({"pkg"});
}

// Writes a lock file with `content`, last modified `ageSeconds` ago.
void writeLockFile(const QString& path, const QByteArray& content, qint64 ageSeconds)
{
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
    constexpr qint64 kTwoDays = 2 * 24 * 3600;
    struct Row {
        const char* what;
        QByteArray content;
        qint64 ageSeconds;
        bool heldOpen; // a live owner holds it (flock, as QLockFile does)
        bool installs;
    };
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
            holder = ::open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        ovrarepo::RepositorySettings s = settingsFor(QUrl::fromLocalFile(repo_), key_);
        s.lockTimeoutMs = 300;
        RepositoryPackageSource src(root_, s);
        const FetchOutcome out = fetchAndWait(src, "pkg");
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

namespace {

// An installed source that must never be asked.
class UnusedSource : public ZPackageSource {
public:
    void fetch(const QString&, ProgressFn, DoneFn) override { ADD_FAILURE() << "the repository should have been asked"; }
};

} // namespace

TEST(HostSettingsSource, SettingsNamingARepositoryGiveTheProcessItsSource)
{
    ovratest::TestDeployment deployment;
    const Key key = makeKey(deployment.dir());
    const QString content = deployment.dir() + "/content";
    const QString repo = deployment.dir() + "/repo";
    writeTree(content + "/pkg", {{"a.txt", "a"}});
    publish(content, repo, key);
    zpluginconfig::setPackageSource(nullptr);
    EXPECT_EQ(zpluginconfig::packageSource(), nullptr) << "no repository is named yet";

    deployment.setSetting("repository/url", QUrl::fromLocalFile(repo).toString());
    deployment.setSetting("repository/publicKey", key.publicBase64);
    ZPackageSource* source = zpluginconfig::packageSource();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(zpluginconfig::packageSource(), source) << "built once";
    const FetchOutcome out = fetchAndWait(*source, "pkg");
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(readTree(deployment.packageDir("pkg")), (Tree{{"a.txt", "a"}}));

    UnusedSource installed;
    zpluginconfig::setPackageSource(&installed);
    EXPECT_EQ(zpluginconfig::packageSource(), &installed) << "an installed source comes first";
    zpluginconfig::setPackageSource(nullptr);
    EXPECT_NE(zpluginconfig::packageSource(), nullptr);

    // Reloaded settings that name the repository wrongly give a new source
    // that refuses with the reason (no source would only say "none"); the
    // installed copy is served with it.
    deployment.setSetting("repository/publicKey", "not a key");
    ZPackageSource* refusing = zpluginconfig::packageSource();
    ASSERT_NE(refusing, nullptr);
    const char* reason = "[repository] publicKey: the 1st key is not 32 bytes of Base64";
    const FetchOutcome served = fetchAndWait(*refusing, "pkg");
    EXPECT_TRUE(served.ok);
    EXPECT_EQ(served.error, reason);
    const FetchOutcome refused = fetchAndWait(*refusing, "missing");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, reason);
    deployment.setSetting("repository/url", QString());
    deployment.setSetting("repository/publicKey", QString());
    EXPECT_EQ(zpluginconfig::packageSource(), nullptr) << "reloaded settings name no repository";
    ovratest::drainEvents(); // the dropped source deletes itself
    EXPECT_EQ(leftovers(deployment.pluginRoot(), {"pkg"}), QStringList());
}
