// "demo": from nothing to loaded resources and back to nothing.
#include "ToolFixture.h"

#include "TemporaryFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>

namespace tooltest {
namespace {

class DemoTest : public ToolFixture {
protected:
    // Matches by prefix, so it also finds a demo folder whose name the tool did not report. An
    // empty list means that the demo has cleaned up after itself.
    QStringList demoFolders() const
    {
        return QDir(runner().tempDir()).entryList({"ovramodel-demo-*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }
};

TEST_F(DemoTest, DemoLoadsTwoResourcesFromNothingAndRemovesItsFolder)
{
    const ToolResult r = tool({"demo"}, QByteArray(), 120000);
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const QString out = r.outText();
    for (const char* step : {"1. Paths before loading", "2. Loading", "3. Paths after loading", "4. Installed packages"})
        EXPECT_TRUE(out.contains(step)) << step << "\n" << r.describe();
    // Shows that the first step really ran with nothing installed; otherwise the later "loaded"
    // would prove little.
    EXPECT_TRUE(out.contains("face-detect (x86): not available: the configuration package zwebaideployjson is not "
                             "installed")) << r.describe();
    EXPECT_TRUE(r.errText().contains("fetching zwebaideployjson")) << r.describe();
    EXPECT_FALSE(out.contains("fetching zwebaideployjson")) << "progress belongs on standard error: " << r.describe();
    EXPECT_TRUE(out.contains("face-detect: loaded")) << r.describe();
    EXPECT_TRUE(out.contains("text-recognition (x86): available")) << r.describe();
    // The dot and newline after the capture keep the sentence's full stop out of the path:
    // "Removed /tmp/ovramodel-demo-ab." gives "/tmp/ovramodel-demo-ab".
    const QRegularExpressionMatch removed = QRegularExpression("Removed (\\S+)\\.\n").match(out);
    ASSERT_TRUE(removed.hasMatch()) << r.describe();
    EXPECT_FALSE(QFileInfo::exists(removed.captured(1)));
    // The check above covers the folder the tool named; this one covers others it might have made
    // without saying so.
    EXPECT_TRUE(demoFolders().isEmpty()) << demoFolders().join(' ').toStdString();
}

TEST_F(DemoTest, DemoKeepLeavesAWorkingDeploymentBehind)
{
    const ToolResult r = tool({"demo", "--keep", "--json"}, QByteArray(), 120000);
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const QJsonObject doc = r.json();
    EXPECT_TRUE(doc.value("ok").toBool());
    const QString folder = doc.value("workFolder").toString();
    ASSERT_TRUE(QFileInfo(folder).isDir()) << r.describe();
    // One folder and no more: --keep must not leave a second, intermediate one behind.
    EXPECT_EQ(demoFolders().size(), 1);

    for (const QJsonValue& v : doc.value("before").toObject().value("resources").toArray()) {
        EXPECT_FALSE(v.toObject().value("available").toBool());
        EXPECT_EQ(v.toObject().value("reason").toObject().value("code").toString(), "config-package-missing");
    }
    const QJsonArray loaded = doc.value("load").toObject().value("resources").toArray();
    // Asserted before the loop, which would pass without checking a thing if the array were empty.
    ASSERT_EQ(loaded.size(), 2);
    for (const QJsonValue& v : loaded)
        EXPECT_TRUE(v.toObject().value("success").toBool()) << r.describe();
    // The configuration package has to be the first fetch, because it carries the catalogue that
    // says which packages a resource needs.
    EXPECT_EQ(doc.value("load").toObject().value("fetches").toArray().at(0).toObject().value("package").toString(),
              "zwebaideployjson");
    for (const QJsonValue& v : doc.value("after").toObject().value("resources").toArray())
        EXPECT_TRUE(v.toObject().value("available").toBool()) << r.describe();

    // What it leaves works with the other commands.
    const ToolResult verify = tool({"verify", "--settings", folder + "/plugins.ini"});
    EXPECT_EQ(verify.exitCode, 0) << verify.describe();
    const ToolResult paths = tool({"paths", "--settings", folder + "/plugins.ini", "--key-file", folder + "/catalog.key",
                                   "--library", ToolRunner::library(), "face-detect"});
    EXPECT_EQ(paths.exitCode, 0) << paths.describe();
    // With --keep the tool leaves the folder to its caller, so the test removes it, and fails if
    // it cannot.
    EXPECT_TRUE(QDir(folder).removeRecursively());
}

// Qt answers an unusable TMPDIR with an empty temporary path, which puts a
// temporary folder in the file system's root; the tool passes such a TMPDIR
// over for the fallback, or fails naming both.
TEST_F(DemoTest, UnusableTmpdirIsPassedOverForTheFallbackOrFailsWithTheReason)
{
    const QString good = dir() + "/good";
    const QString fallback = dir() + "/fallback";
    ASSERT_TRUE(QDir().mkpath(good) && QDir().mkpath(fallback));
    writeFile(dir() + "/a-file", "x");
    struct Row {
        const char* what;
        QString tmpdir;
        QString fallback;
        QString chosen;   // empty: none
        const char* note; // part of the note, or nullptr for none
    };
    // An empty tmpdir stands for an unset variable, which is normal and so gets no note; a set but
    // unusable one is explained. The relative row names "good", which exists under dir(), yet it
    // must be refused for not being absolute. In the last two rows nothing is chosen, so the
    // reason goes into the error and the note stays empty.
    const Row rows[] = {
        {"usable", good, fallback, good, nullptr},
        {"unset", QString(), fallback, fallback, nullptr},
        {"missing", dir() + "/missing", fallback, fallback, "no such folder"},
        {"a file", dir() + "/a-file", fallback, fallback, "not a folder"},
        {"relative", "good", fallback, fallback, "not an absolute path"},
        {"missing, and so is the fallback", dir() + "/missing", dir() + "/gone", QString(), nullptr},
        {"unset, fallback missing", QString(), dir() + "/gone", QString(), nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QString note, error;
        // Calls the choice directly instead of running the tool, so every case can have its own
        // fallback folder in place of the system's.
        const QString chosen = TemporaryFolder::choose(row.tmpdir, row.fallback, &note, &error);
        EXPECT_EQ(chosen, row.chosen);
        if (row.note != nullptr) {
            EXPECT_TRUE(note.contains(row.note)) << note.toStdString();
            EXPECT_TRUE(note.contains("TMPDIR=" + row.tmpdir)) << note.toStdString();
        } else {
            EXPECT_EQ(note, QString());
        }
        // A failure names the fallback in each case, but TMPDIR only if it was set, since
        // otherwise there is no value to show.
        if (row.chosen.isEmpty()) {
            EXPECT_TRUE(error.contains(row.fallback)) << error.toStdString();
            if (!row.tmpdir.isEmpty()) {
                EXPECT_TRUE(error.contains("TMPDIR=" + row.tmpdir)) << error.toStdString();
            }
        } else {
            EXPECT_EQ(error, QString());
        }
    }
}

TEST_F(DemoTest, DemoWithAMissingTmpdirWorksInTheSystemTemporaryFolder)
{
    // Taken before the run and compared afterwards, so a folder that was already in the root does
    // not fail the test, while a new one does.
    const QStringList rootBefore = QDir("/").entryList({"ovramodel-demo-*"}, QDir::Dirs);
    runner().setEnv("TMPDIR", dir() + "/nonexistent");
    const ToolResult r = tool({"demo", "--keep"}, QByteArray(), 120000);
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(r.errText().contains("TMPDIR=" + dir() + "/nonexistent is unusable (no such folder); temporary "
                                     "files go to /tmp")) << r.describe();
    const QRegularExpressionMatch in = QRegularExpression("Sample deployment in (\\S+)\n").match(r.outText());
    ASSERT_TRUE(in.hasMatch()) << r.describe();
    const QString folder = in.captured(1);
    EXPECT_TRUE(folder.startsWith("/tmp/ovramodel-demo-")) << folder.toStdString();
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(QDir("/").entryList({"ovramodel-demo-*"}, QDir::Dirs), rootBefore);
    // The expectation on the prefix does not end the test when it fails. Without this second
    // check, a wrong path in the output would be deleted with everything in it.
    if (folder.startsWith("/tmp/ovramodel-demo-")) {
        EXPECT_TRUE(QDir(folder).removeRecursively());
    }
}

} // namespace
} // namespace tooltest
