// The manifest recorded while an archive is unpacked must be the one a walk
// of the unpacked folder gives; where the archive makes them differ, the
// record must say it gave up.
#include "RepoTestKit.h"

#include "repository/unpack/ArchiveExtractor.h"
#include "repository/store/FileManifest.h"
#include "repository/unpack/ManifestRecorder.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ovrarepo;
using namespace repotest;

namespace {

using K = ArchiveItem::Kind;

QStringList describe(const FileManifest& m)
{
    QStringList out;
    for (auto it = m.items.constBegin(); it != m.items.constEnd(); ++it)
        out << QStringLiteral("%1 %2 %3 %4").arg(it.key()).arg(it->size).arg(QString::fromLatin1(it->sha256.toHex()), QString::fromUtf8(it->target));
    return out;
}

TEST(ManifestRecorderTest, RecordEqualsTheFolderWalkOrGivesUpWhereTheArchiveCouldMakeThemDiffer)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // Read back while it is written, in many steps.
    const QByteArray large = randomBytes((10 << 20) + 12345);
    // More entries than the digest thread may be behind.
    QVector<ArchiveItem> many;
    for (int i = 0; i < ManifestRecorder::kMaxCommands + 500; ++i)
        many.append({K::File, "many/f" + QByteArray::number(i), QByteArray::number(i)});
    struct Row {
        const char* name;
        QVector<ArchiveItem> items;
        bool followed;
        const char* archive = "a.tar.gz";
    };
    const std::vector<Row> rows = {
        {"files, folders, a symlink and an empty file",
         {{K::Dir, "conf/"},
          {K::File, "conf/run.json", "{\"v\":1}"},
          {K::File, "model.bin", randomBytes(300000)},
          {K::File, "empty.txt", ""},
          {K::File, "deep/er/still/x.txt", "x"},
          {K::Symlink, "conf/model", "", "../model.bin"},
          {K::Symlink, "dangling", "", "nowhere/at/all"}},
         true},
        {"a large file", {{K::File, "weights.bin", large}, {K::File, "after.txt", "tail"}}, true},
        {"more files than the digest thread may be behind", many, true},
        {"a sparse file with holes before and after its data",
         {{K::Sparse, "hole.bin", randomBytes(70000), "3145728", 1048576}, {K::File, "next.txt", "n"}},
         true},
        {"a folder given again, and given after it was implied",
         {{K::File, "a/b/c.txt", "c"}, {K::Dir, "a/"}, {K::Dir, "a/b/"}, {K::Dir, "a/"}},
         true},
        {"a zip archive",
         {{K::File, "x/one.txt", "one"}, {K::File, "two.bin", randomBytes(2 << 20)}},
         true,
         "a.zip"},
        {"a hard link", {{K::File, "data.bin", "data"}, {K::Hardlink, "copy.bin", "", "data.bin"}}, false},
        {"a file given twice", {{K::File, "x.txt", "first"}, {K::File, "x.txt", "second, longer"}}, false},
        {"a file that becomes a folder", {{K::File, "a", "file"}, {K::File, "a/b", "below"}}, false},
        {"a folder that becomes a file", {{K::Dir, "d/"}, {K::File, "d", "file"}}, false},
        {"a symlink given again as a file", {{K::Symlink, "s", "", "t"}, {K::File, "s", "file"}}, false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString dir = tmp.path() + QStringLiteral("/case%1").arg(n++);
        const QString archive = dir + QLatin1Char('/') + QLatin1String(row.archive);
        const QString dest = dir + QStringLiteral("/out");
        ASSERT_TRUE(QDir().mkpath(dest));
        writeArchive(archive, row.items);
        ManifestRecorder recorder;
        ArchiveExtractor x(archive, dest);
        x.setRecorder(&recorder);
        ArchiveExtractor::Step s = ArchiveExtractor::Step::More;
        while (s == ArchiveExtractor::Step::More)
            s = x.step(1 << 20);
        FileManifest recorded;
        const bool followed = s == ArchiveExtractor::Step::Done && recorder.finish(&recorded);
        EXPECT_EQ(followed, row.followed) << qPrintable(x.result().message);
        if (!row.followed)
            continue;
        FileManifest walked;
        ASSERT_TRUE(FileManifest::build(dest, &walked).ok());
        EXPECT_FALSE(walked.items.isEmpty());
        EXPECT_EQ(describe(recorded), describe(walked));
    }
}

} // namespace
