// Archives whose large files own their chunks: still a plain tar.zst for
// every reader, each listed file's byte range decompresses to exactly that
// file, little padding, and about the size libarchive's own zstd writes.
#include "RepoTestKit.h"

#include "publisher/ArchiveWriter.h"
#include "publisher/RepositoryPublisher.h"
#include "host/zpluginconfig.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <zstd.h>

using namespace ovrarepo;
using namespace repotest;

namespace {

// A file that cannot be opened gives an empty array, which the caller's comparison with the size
// in the index catches.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Adds whole lines until there are enough bytes, then cuts. 3 MiB of the 28-byte token line takes
// 112348 lines, 16 bytes too many, so the last line ends early.
QByteArray text(int bytes, const char* line)
{
    QByteArray t;
    while (t.size() < bytes)
        t += line;
    return t.left(bytes);
}

QString sha256Hex(const QByteArray& bytes) { return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()); }

// Runs `shell` (a pipeline) in `dir`; its exit code.
int run(const QString& dir, const QString& shell)
{
    // The shell gives a pipeline the status of its last command, so for "zstd | tar" it is tar's.
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), shell});
    if (!p.waitForFinished(120000))
        return -1;
    // -1 stands for a timeout or a crash and cannot be mistaken for an exit code.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Takes any number of frames in a row; skippable ones add nothing to the output.
QByteArray decompress(const QByteArray& frames)
{
    QByteArray out;
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
    ZSTD_inBuffer in{frames.constData(), static_cast<size_t>(frames.size()), 0};
    QByteArray buf(1 << 17, Qt::Uninitialized);
    while (in.pos < in.size) {
        ZSTD_outBuffer o{buf.data(), static_cast<size_t>(buf.size()), 0};
        // The marker text differs from every expected content, so a damaged range fails the
        // comparison in the test.
        if (ZSTD_isError(ZSTD_decompressStream(d.get(), &o, &in)))
            return QByteArray("not zstd");
        out.append(buf.constData(), static_cast<int>(o.pos));
    }
    return out;
}

// Each test gets a new temporary folder with its own key and a fresh content tree, packed from
// content/ into repo().
class AlignedArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        // Model-like: weights that do not compress, a large text that does,
        // small files before and after them.
        content_ = {{"m/a-config.json", "{\"layers\": 4}"},
                    {"m/tokenizer.json", text(3 << 20, "{\"token\": \"the\", \"id\": 17},\n")},
                    {"m/weights.bin", randomBytes(5 << 20)},
                    {"m/z/readme.txt", "small file after the large ones"}};
        writeTree(tmp_.path() + QStringLiteral("/content"), content_);
    }
    QString repo() const { return tmp_.path() + QStringLiteral("/repo"); }

    QTemporaryDir tmp_;
    Key key_;
    // Paths begin with the package's folder "m/". The tests also compare unpacked files against
    // it.
    Tree content_;
};

TEST_F(AlignedArchiveTest, LargeFilesOwnTheirChunksInAnArchiveEveryReaderUnpacks)
{
    // 64 KiB chunks, with alignment from 1 MiB: the 3 MiB text and the 5 MiB weights reach the
    // threshold, the two small files do not.
    constexpr qint64 kChunk = 64 << 10;
    RepositoryPublisher::PackOptions options;
    options.privateKeyPaths = QStringList(key_.privateKeyPath);
    options.format = ArchiveFormat::TarZst;
    options.chunkSize = kChunk;
    options.alignFrom = 1 << 20;
    ASSERT_TRUE(RepositoryPublisher::pack(tmp_.path() + QStringLiteral("/content"), repo(), options).result.ok());
    const Entry entry = publishedEntry(repo(), QStringLiteral("m"));
    const QString archivePath = repo() + QLatin1Char('/') + entry.file;
    const QByteArray archive = readAll(archivePath);
    ASSERT_EQ(archive.size(), entry.size);

    // The index lists exactly the large files, each range on a chunk
    // boundary and decompressing alone to the file's bytes.
    ASSERT_EQ(entry.files.size(), 2);
    QStringList listed;
    for (const IndexFile& f : entry.files) {
        SCOPED_TRACE(f.path.toStdString());
        listed << f.path;
        // The index names paths within the package, so "m/" is put back for the lookup. An unknown
        // path gives empty bytes and fails the size check.
        const QByteArray bytes = content_.value(QStringLiteral("m/") + f.path);
        EXPECT_EQ(f.size, bytes.size());
        EXPECT_EQ(f.sha256, sha256Hex(bytes));
        EXPECT_EQ(f.offset % kChunk, 0);
        // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of data.
        EXPECT_TRUE(decompress(archive.mid(static_cast<int>(f.offset), static_cast<int>(f.length))) == bytes)
            << "the range is not the file's data alone";
    }
    EXPECT_EQ(listed, QStringList({QStringLiteral("tokenizer.json"), QStringLiteral("weights.bin")}));

    // A sequence of frames: the skippable ones are the padding, at most one
    // chunk for each aligned file.
    qint64 padding = 0;
    for (qint64 at = 0; at < archive.size();) {
        const char* p = archive.constData() + at;
        const size_t left = static_cast<size_t>(archive.size() - at);
        // The size covers the whole frame, header included, so adding it to `at` lands on the next
        // frame. An error has to stop the test, as its value is no length.
        const size_t n = ZSTD_findFrameCompressedSize(p, left);
        ASSERT_FALSE(ZSTD_isError(n)) << "not a frame at byte " << at;
        // The magic number is stored with its lowest byte first. Skippable frames have sixteen of
        // them, differing in the last four bits, which the mask drops.
        const quint32 magic = quint32(quint8(p[0])) | quint32(quint8(p[1])) << 8 | quint32(quint8(p[2])) << 16 | quint32(quint8(p[3])) << 24;
        if ((magic & 0xFFFFFFF0u) == ZSTD_MAGIC_SKIPPABLE_START)
            padding += static_cast<qint64>(n);
        at += static_cast<qint64>(n);
    }
    // Two aligned files allow 2 * 65536 = 131072 bytes.
    EXPECT_LE(padding, entry.files.size() * kChunk);

    // Plain tools read it as it is.
    for (const char* command : {"zstd -dc '%1' | tar -xf -", "bsdtar -xf '%1'"}) {
        SCOPED_TRACE(command);
        // A new folder for each command, so that one tool's files cannot stand in for those of the
        // other.
        QTemporaryDir out;
        ASSERT_EQ(run(out.path(), QString::fromLatin1(command).arg(archivePath)), 0);
        Tree expected;
        for (auto it = content_.begin(); it != content_.end(); ++it)
            expected.insert(it.key().mid(2), it.value()); // the package's own paths
        const Tree unpacked = readTree(out.path());
        // The names are compared by themselves first, so that a missing or extra file is named in
        // the failure.
        EXPECT_EQ(unpacked.keys(), expected.keys());
        EXPECT_TRUE(unpacked == expected) << "the unpacked bytes differ";
    }

    // About the size of libarchive's own tar.zst of the same files (the
    // padding aside): cutting frames costs under 1%.
    QTemporaryDir plain;
    const QString plainPath = plain.path() + QStringLiteral("/plain.tar.zst");
    // Run inside m, so that both archives hold the same files under the package's own paths.
    ASSERT_EQ(run(tmp_.path() + QStringLiteral("/content/m"), QStringLiteral("bsdtar --zstd -cf '%1' .").arg(plainPath)), 0);
    const qint64 plainSize = QFile(plainPath).size();
    // QFile gives size 0 for a missing file, which would make the comparison below meaningless.
    ASSERT_GT(plainSize, 0);
    EXPECT_LE(double(archive.size() - padding), 1.01 * double(plainSize)) << archive.size() << " bytes, " << padding << " of padding";
}

TEST_F(AlignedArchiveTest, NothingIsAlignedBelowTheThresholdOrInOtherFormats)
{
    // One way of packing that must leave the list of aligned files empty. The tar.gz row uses the
    // 1 MiB threshold that the large files do reach, so there the format alone decides.
    struct Row {
        const char* name;
        ArchiveFormat format;
        qint64 alignFrom;
    };
    const std::vector<Row> rows = {
        {"tar.zst, every file below the threshold", ArchiveFormat::TarZst, 64 << 20},
        {"tar.zst, alignment off", ArchiveFormat::TarZst, 0},
        {"tar.gz", ArchiveFormat::TarGz, 1 << 20},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RepositoryPublisher::PackOptions options;
        options.privateKeyPaths = QStringList(key_.privateKeyPath);
        options.format = row.format;
        options.chunkSize = 64 << 10;
        options.alignFrom = row.alignFrom;
        // Each row publishes into its own folder: repo0, repo1, repo2.
        const QString out = repo() + QString::number(n++);
        ASSERT_TRUE(RepositoryPublisher::pack(tmp_.path() + QStringLiteral("/content"), out, options).result.ok());
        EXPECT_TRUE(publishedEntry(out, QStringLiteral("m")).files.isEmpty());
    }
}

} // namespace

namespace {

// Works on the index alone, no archive is made: a good index must survive writing and parsing,
// then each row spoils one thing in its text.
TEST(AlignedFilesInTheIndex, AreReadBackAndEveryRangeThatIsNotAChunkAlignedPartOfTheArchiveIsRefused)
{
    IndexEntry e;
    e.version = QStringLiteral("1");
    e.file = QStringLiteral("m-1.tar.zst");
    // 41060 bytes in chunks of 4096 make ten full chunks and one of 100 bytes, hence the eleven
    // hashes below.
    e.size = 10 * 4096 + 100;
    e.sha256 = QString(64, QLatin1Char('a'));
    e.unpackedSize = 1;
    e.chunkSize = 4096;
    for (int c = 0; c < 11; ++c)
        e.chunks.append(QByteArray(32, 'c'));
    // The first range is bytes 4096 to 13096, the second 20480 to 25480: both start on a chunk
    // boundary, in order, apart and within the 41060 bytes. The numbers differ between the files,
    // so that a replacement below hits the one it means.
    e.files = {{QStringLiteral("weights.bin"), 9000, QString(64, QLatin1Char('b')), 4096, 9000},
               {QStringLiteral("sub/more.bin"), 5000, QString(64, QLatin1Char('d')), 5 * 4096, 5000}};
    RepositoryIndex index;
    index.setSerial(3);
    index.setPackage(QStringLiteral("m"), e);
    const QByteArray good = index.toJson();
    RepositoryIndex back;
    ASSERT_TRUE(RepositoryIndex::parse(good, &zpluginconfig::isValidPackageName, &back).ok());
    ASSERT_NE(back.find(QStringLiteral("m")), nullptr);
    EXPECT_EQ(back.find(QStringLiteral("m"))->files, e.files);

    struct Row {
        const char* name;
        const char* from;
        const char* to;
    };
    // Each row replaces `from` by `to` in the good text. An offset of 4097 is one byte off its
    // boundary; a length of 999999 from 20480 ends far past 41060; an offset of 0 is on a boundary
    // but comes before the first file's 4096.
    const std::vector<Row> rows = {
        {"an absolute path", "\"weights.bin\"", "\"/etc/weights.bin\""},
        {"a path that climbs", "\"sub/more.bin\"", "\"sub/../../more.bin\""},
        {"an empty component", "\"sub/more.bin\"", "\"sub//more.bin\""},
        {"a size of zero", "\"size\" : 9000", "\"size\" : 0"},
        {"a hash that is not hex", "\"bbbb", "\"xbbb"},
        {"an offset off a chunk boundary", "\"offset\" : 4096", "\"offset\" : 4097"},
        {"a range past the archive's end", "\"length\" : 5000", "\"length\" : 999999"},
        {"ranges out of order", "\"offset\" : 20480", "\"offset\" : 0"},
        {"files that are not an array", "\"files\" : ", "\"files\" : 7, \"x\" : "},
        {"files of a tar.gz", "m-1.tar.zst", "m-1.tar.gz"},
        {"a path listed twice", "\"sub/more.bin\"", "\"weights.bin\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QByteArray bad = good;
        // Without this, a text that is not found would leave the index good, and the row would no
        // longer test its own case.
        ASSERT_TRUE(bad.contains(row.from)) << good.constData();
        bad.replace(row.from, row.to);
        RepositoryIndex out;
        const RepositoryResult r = RepositoryIndex::parse(bad, &zpluginconfig::isValidPackageName, &out);
        EXPECT_EQ(r.error, RepositoryError::MalformedIndex) << bad.constData();
    }
}

} // namespace
