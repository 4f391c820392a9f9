// "verify --repair": a damaged package is installed again, fetching only the
// chunks the damage reaches; a missing one whole; nothing changes when the
// repository is out of reach.
#include "ToolFixture.h"

#include "publisher/RepositoryPublisher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <functional>

namespace tooltest {
namespace {

// Used both to pack the archive and to bound what a repair may fetch, so the two stay in step.
constexpr qint64 kChunk = 4096;

class RepairCommandsTest : public ToolFixture {
public: // the table rows' steps call them
    QString modelFile() { return deployment().packageDir("alpha-model") + "/model/alpha-model.bin"; }
};

// Each row installs "alpha" from a newly packed repository, damages the installed package, runs
// the repair, and checks the reported byte counts and the files on disk.
TEST_F(RepairCommandsTest, RepairReinstallsFetchingOnlyWhatTheDamageReaches)
{
    struct Row {
        const char* name;
        // Returns void because the ASSERT macros inside the steps expand to a plain return.
        std::function<void(RepairCommandsTest*)> damage;
        bool repaired;
        // Only the sign is read below: 0 selects the lower bound on reuse, -1 demands that nothing
        // was reused.
        qint64 minReused; // of the archive's bytes; -1: exactly 0
    };
    const std::vector<Row> rows = {
        {"one byte changed",
         [](RepairCommandsTest* t) {
             QFile f(t->modelFile());
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             ASSERT_TRUE(f.seek(50000));
             // peek leaves the position at 50000, so the write replaces the very byte it read.
             // Flipping one bit always changes it and keeps the file's size, so only its content
             // can reveal the damage.
             const char b = f.peek(1).at(0);
             ASSERT_EQ(f.write(QByteArray(1, static_cast<char>(b ^ 1))), 1);
         },
         true, 0},
        {"a file missing", [](RepairCommandsTest* t) { ASSERT_TRUE(QFile::remove(t->deployment().packageDir("alpha-model") + "/params.json")); },
         true, 0},
        {"the folder missing", [](RepairCommandsTest* t) { ASSERT_TRUE(QDir(t->deployment().packageDir("alpha-model")).removeRecursively()); },
         true, -1},
        {"repository unreachable",
         [](RepairCommandsTest* t) {
             // The file is removed first so that the repair has work to do and must turn to the
             // repository, where nothing is expected to answer.
             ASSERT_TRUE(QFile::remove(t->deployment().packageDir("alpha-model") + "/params.json"));
             t->pointAtRepository("http://127.0.0.1:1/repo/");
         },
         false, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        resetDeployment();
        QDir(dir() + "/repo").removeRecursively();
        publishSample();
        // Small chunks: the 96 KiB model spans many.
        const auto packed = ovrarepo::RepositoryPublisher::pack(dir() + "/content", dir() + "/repo", signingKey(),
                                                                ovrarepo::ArchiveFormat::TarGz, kChunk);
        ASSERT_TRUE(packed.result.ok()) << packed.result.message.toStdString();
        const ToolResult load = tool(QStringList{"load", "--json"} + hostOptions() + QStringList{"alpha"});
        ASSERT_EQ(load.exitCode, 0) << load.describe();
        // Taken before the damage, as the reference for the repaired file.
        const QByteArray good = readFile(modelFile());
        row.damage(this);

        const ToolResult r = tool({"verify", "--repair", "--json", "--settings", deployment().settingsFile(), "alpha-model"});
        EXPECT_EQ(r.exitCode, row.repaired ? 0 : 1) << r.describe();
        const QJsonObject p = r.json().value("packages").toArray().at(0).toObject();
        const QJsonObject repair = p.value("repair").toObject();
        EXPECT_EQ(repair.value("ok").toBool(), row.repaired) << r.describe();
        const qint64 archive = static_cast<qint64>(repair.value("archiveBytes").toDouble());
        const qint64 reused = static_cast<qint64>(repair.value("reusedBytes").toDouble());
        // Nothing can be reused when the folder is gone, nor when the repair cannot reach the
        // repository.
        if (row.minReused < 0) {
            EXPECT_EQ(reused, 0) << r.describe();
        } else {
            // The chunks around the damage and the last one (the gzip trailer).
            EXPECT_GE(reused, archive - 4 * kChunk) << r.describe();
        }
        if (row.repaired) {
            EXPECT_EQ(p.value("state").toString(), "intact") << r.describe();
            EXPECT_EQ(readFile(modelFile()), good);
            // A second run without --repair proves that the repair lasted and was not merely
            // reported.
            const ToolResult again = tool({"verify", "--json", "--settings", deployment().settingsFile()});
            EXPECT_EQ(again.exitCode, 0) << again.describe();
        } else {
            // A failed repair must leave the package as it found it: still reported as modified,
            // with the removed file still absent.
            EXPECT_EQ(p.value("state").toString(), "modified") << r.describe();
            EXPECT_FALSE(QFileInfo::exists(deployment().packageDir("alpha-model") + "/params.json"));
        }
    }
}

} // namespace
} // namespace tooltest
