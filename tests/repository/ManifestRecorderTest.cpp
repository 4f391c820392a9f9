// The manifest recorded while an archive is unpacked must be the one a walk
// of the unpacked folder gives; where the archive makes them differ, the
// record must say it gave up.
#include "RepoTestKit.h"

#include "repository/core/Sha256.h"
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

// Unpacks each test archive with a ManifestRecorder attached to the ArchiveExtractor, then
// compares the recorded manifest with the one FileManifest::build gets by walking the unpacked
// folder. describe turns both into lines of path, size, hash and link target, so a mismatch shows
// which entry differs. The recorder must be attached before the first step and finished after the
// last. For archives it cannot follow, the test asks only that no manifest is delivered.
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
    // Each file holds its own number, f0 "0" and f1 "1", so a hash recorded under the wrong name
    // shows up in the comparison.
    for (int i = 0; i < ManifestRecorder::kMaxCommands + 500; ++i)
        many.append({K::File, "many/f" + QByteArray::number(i), QByteArray::number(i)});
    struct Row {
        const char* name;
        QVector<ArchiveItem> items;
        // Whether the recorder is expected to deliver a manifest; when false, nothing further is
        // compared.
        bool followed;
        const char* archive = "a.tar.gz";
        // A file whose data is dropped and put in place afterwards (as a
        // copy of a file already on the machine is).
        const char* placedLater = nullptr;
    };
    // In the rows that end in false, a later entry replaces or shares an earlier one. With x.txt
    // given twice, the folder ends up with the 14 bytes of the second, while a record made entry
    // by entry has seen the 5 bytes of the first as well.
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
        {"a large file placed after unpacking",
         {{K::File, "weights.bin", large}, {K::File, "after.txt", "tail"}},
         true,
         "a.tar.gz",
         "weights.bin"},
        {"a hard link", {{K::File, "data.bin", "data"}, {K::Hardlink, "copy.bin", "", "data.bin"}}, false},
        {"a file given twice", {{K::File, "x.txt", "first"}, {K::File, "x.txt", "second, longer"}}, false},
        {"a file that becomes a folder", {{K::File, "a", "file"}, {K::File, "a/b", "below"}}, false},
        {"a folder that becomes a file", {{K::Dir, "d/"}, {K::File, "d", "file"}}, false},
        {"a symlink given again as a file", {{K::Symlink, "s", "", "t"}, {K::File, "s", "file"}}, false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A folder per row, so the walk cannot pick up files from an earlier one. The archive lies
        // beside out, not in it, and stays out of the walk too.
        const QString dir = tmp.path() + QStringLiteral("/case%1").arg(n++);
        const QString archive = dir + QLatin1Char('/') + QLatin1String(row.archive);
        const QString dest = dir + QStringLiteral("/out");
        ASSERT_TRUE(QDir().mkpath(dest));
        writeArchive(archive, row.items);
        ManifestRecorder recorder;
        ArchiveExtractor x(archive, dest);
        QByteArray placed;
        if (row.placedLater != nullptr) {
            for (const ArchiveItem& item : row.items) {
                if (item.name == row.placedLater)
                    placed = item.content;
            }
            x.setPlacedLater({row.placedLater});
            // The recorder cannot hash data that is dropped, so it gets the digest in advance, as
            // raw bytes converted back from hex.
            recorder.setPlacedLater({{row.placedLater, QByteArray::fromHex(Sha256::hexOf(placed).toLatin1())}});
        }
        // Must come before the first step, or the entries unpacked until then would be missing
        // from the record.
        x.setRecorder(&recorder);
        ArchiveExtractor::Step s = ArchiveExtractor::Step::More;
        while (s == ArchiveExtractor::Step::More)
            s = x.step(1 << 20);
        FileManifest recorded;
        // finish is reached only after Done, so an extraction that fails also counts as not
        // followed.
        const bool followed = s == ArchiveExtractor::Step::Done && recorder.finish(&recorded);
        EXPECT_EQ(followed, row.followed) << qPrintable(x.result().message);
        if (!row.followed)
            continue;
        if (row.placedLater != nullptr) {
            QFile f(dest + '/' + row.placedLater);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            // The file must already have its full size, 10498105 bytes for weights.bin, with zeros
            // where the data will go.
            EXPECT_EQ(f.readAll(), QByteArray(placed.size(), '\0')) << "its data was written, or not at its size";
            // readAll left the position at the end; writing from there would append and double the
            // file.
            ASSERT_TRUE(f.seek(0));
            ASSERT_EQ(f.write(placed), placed.size());
        }
        FileManifest walked;
        // Walks after the placed data is written, since the recorded digest is that of the real
        // content and not of the zeros.
        ASSERT_TRUE(FileManifest::build(dest, &walked).ok());
        // Two empty manifests would compare equal and prove nothing.
        EXPECT_FALSE(walked.items.isEmpty());
        EXPECT_EQ(describe(recorded), describe(walked));
    }
}

} // namespace
