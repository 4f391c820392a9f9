// The repository index as the client reads it: every field of both formats,
// what it writes back, and what text counts as an index.
#include "RepoTestKit.h"

#include "host/zpluginconfig.h"
#include "repository/trust/RepositoryIndex.h"

#include <gtest/gtest.h>

using namespace repotest;
using ovrarepo::RepositoryError;
using ovrarepo::RepositoryIndex;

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
