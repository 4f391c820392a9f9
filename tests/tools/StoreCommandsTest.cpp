// "list", "remove" and "verify" on a plug-in root that the repository client
// filled through the component.
#include "ToolFixture.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLockFile>
#include <QRegularExpression>

#include <utime.h>

namespace tooltest {
namespace {

// Helpers for tests on a real plug-in root. publishSample() has to run before
// loadThroughTheComponent(), because it writes the repository URL and public key into the settings
// that the load reads. store() then works on the same root through the same settings file.
class StoreCommandsTest : public ToolFixture {
protected:
    // Takes resource names of the catalogue, not package names: "alpha" brings alpha-model and
    // tnn-runtime, and the catalogue package zwebaideployjson comes along. ASSERT needs a void
    // function and returns from this one only, so the calling test goes on after a failure.
    void loadThroughTheComponent(const QStringList& names)
    {
        const ToolResult r = tool(QStringList{"load", "--json"} + hostOptions() + names);
        ASSERT_EQ(r.exitCode, 0) << r.describe();
    }
    ToolResult store(const QStringList& arguments)
    {
        // The command name has to lead, so the common options are appended behind the caller's
        // arguments.
        return tool(arguments + QStringList{"--json", "--settings", deployment().settingsFile()});
    }
    QString record(const QString& package) { return deployment().pluginRoot() + "/.ovra/records/" + package + ".json"; }
    // package -> "state" of a verify document
    static QMap<QString, QString> states(const QJsonObject& doc)
    {
        // Maps are compared by key and value, so the tests do not depend on the order in which
        // verify lists the packages.
        QMap<QString, QString> out;
        for (const QJsonValue& v : doc.value("packages").toArray())
            out.insert(v.toObject().value("package").toString(), v.toObject().value("state").toString());
        return out;
    }
};

// Counts size and files apart from the tool, as a second opinion on what "list" reports. Hidden
// files are included and folders add nothing. files must not be null; an empty or absent folder
// gives 0 for both.
qint64 bytesBelow(const QString& dir, int* files)
{
    qint64 total = 0;
    *files = 0;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
        ++*files;
    }
    return total;
}

// Puts fetched packages beside one installed by hand, to show which values "list" takes from the
// records and which from the disk.
TEST_F(StoreCommandsTest, ListShowsInstalledPackagesWithRecordedVersionAndSize)
{
    publishSample();
    loadThroughTheComponent({"alpha"});
    // Bypasses the repository client, so no record is written and the version stays unknown.
    deployment().installPackage("by-hand", {"a.txt"});

    const ToolResult r = store({"list"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const QJsonObject doc = r.json();
    EXPECT_EQ(doc.value("pluginRoot").toString(), deployment().pluginRoot());
    QMap<QString, QJsonObject> packages;
    for (const QJsonValue& v : doc.value("packages").toArray())
        packages.insert(v.toObject().value("package").toString(), v.toObject());
    // QMap returns its keys sorted. alpha-model-arm64 is absent because the load used the x86
    // entry of "alpha".
    EXPECT_EQ(packages.keys(), QStringList({"alpha-model", "by-hand", "tnn-runtime", "zwebaideployjson"}));

    int files = 0;
    const qint64 bytes = bytesBelow(deployment().packageDir("alpha-model"), &files);
    const QJsonObject alpha = packages.value("alpha-model");
    EXPECT_EQ(alpha.value("version").toString(), "1.0.11"); // the manifest's version
    // JSON numbers are doubles, exact for whole numbers up to 2^53, so the cast back loses nothing
    // at these sizes.
    EXPECT_EQ(static_cast<qint64>(alpha.value("sizeBytes").toDouble()), bytes);
    EXPECT_EQ(alpha.value("files").toInt(), files);
    EXPECT_TRUE(alpha.value("archive").toString().endsWith(".tar.gz"));
    EXPECT_EQ(packages.value("zwebaideployjson").value("version").toString(), "7");
    // A key left out would read as undefined, for which isNull() is false. The version therefore
    // has to be present as an explicit null.
    EXPECT_TRUE(packages.value("by-hand").value("version").isNull());

    const ToolResult text = tool({"list", "--settings", deployment().settingsFile()});
    ASSERT_EQ(text.exitCode, 0) << text.describe();
    // The columns are padded with spaces, hence " +". The model alone is 98304 bytes, or 96 KiB,
    // which puts the size in that unit.
    EXPECT_TRUE(text.outText().contains(QRegularExpression("alpha-model +1\\.0\\.11 +[0-9.]+ KiB"))) << text.describe();
}

// Verifies the same root twice, first as installed and then with a different kind of damage in
// each of several packages. One untouched package stays in, to show that the others do not affect
// its state.
TEST_F(StoreCommandsTest, VerifyTellsIntactFromModifiedMissingAndUnrecordedPackages)
{
    publishSample();
    loadThroughTheComponent({"alpha", "beta"});
    const ToolResult clean = store({"verify"});
    ASSERT_EQ(clean.exitCode, 0) << clean.describe();
    EXPECT_EQ(states(clean.json()), (QMap<QString, QString>{{"alpha-model", "intact"},
                                                            {"beta-model", "intact"},
                                                            {"tnn-runtime", "intact"},
                                                            {"zwebaideployjson", "intact"}}));

    // One byte more in a file; a file added elsewhere; a folder gone.
    {
        QFile f(deployment().packageDir("beta-model") + "/params.json");
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(" ");
    }
    // An empty file leaves the total size as it was, so the package can be told as modified only
    // by its list of files.
    writeFile(deployment().packageDir("alpha-model") + "/extra.txt", "");
    // Deletes the folder but not the record. The record is what lets verify report "missing"
    // instead of leaving the package out.
    ASSERT_TRUE(QDir(deployment().packageDir("tnn-runtime")).removeRecursively());
    deployment().installPackage("by-hand", {"a.txt"});

    const ToolResult dirty = store({"verify"});
    EXPECT_EQ(dirty.exitCode, 1) << dirty.describe();
    EXPECT_EQ(states(dirty.json()), (QMap<QString, QString>{{"alpha-model", "modified"},
                                                            {"beta-model", "modified"},
                                                            {"by-hand", "unrecorded"},
                                                            {"tnn-runtime", "missing"},
                                                            {"zwebaideployjson", "intact"}}));

    // Naming a package limits both the check and the exit code to it: 0 here, though others in the
    // root are damaged.
    const ToolResult one = store({"verify", "zwebaideployjson"});
    EXPECT_EQ(one.exitCode, 0) << one.describe();
    // Named, a package without a record cannot be vouched for.
    const ToolResult unrecorded = store({"verify", "by-hand"});
    EXPECT_EQ(unrecorded.exitCode, 1) << unrecorded.describe();
    EXPECT_EQ(states(unrecorded.json()).value("by-hand"), "unrecorded");
}

// Makes one change of each kind in a single package, so that each path has to turn up in its own
// list and in no other.
TEST_F(StoreCommandsTest, VerifyNamesTheFilesChangedMissingAndAddedAndFallsBackWithoutAManifest)
{
    publishSample();
    loadThroughTheComponent({"beta"});
    const QString dir = deployment().packageDir("beta-model");
    {
        QFile f(dir + "/params.json");
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(" ");
    }
    ASSERT_TRUE(QFile::remove(dir + "/model/beta-model.bin"));
    writeFile(dir + "/model/stray.bin", "x");

    const ToolResult r = store({"verify", "beta-model"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    // One package was named, so the first entry is the one wanted.
    const QJsonObject beta = r.json().value("packages").toArray().at(0).toObject();
    EXPECT_EQ(beta.value("state").toString(), "modified");
    // The lists hold paths relative to the package folder, with forward slashes.
    EXPECT_EQ(beta.value("changed").toArray(), QJsonArray({"params.json"}));
    EXPECT_EQ(beta.value("missing").toArray(), QJsonArray({"model/beta-model.bin"}));
    EXPECT_EQ(beta.value("added").toArray(), QJsonArray({"model/stray.bin"}));
    // With --json the document is in the output, and the damaged files are named on the error
    // stream as well.
    EXPECT_TRUE(r.errText().contains("params.json")) << r.describe();

    // A package installed before manifests were kept: the archive is rebuilt
    // and compared as a whole; no file lists.
    const ToolResult config = store({"verify", "zwebaideployjson"});
    // The run above has to come before this removal: its result is the counterpart with a
    // manifest, used in the last check.
    ASSERT_TRUE(QFile::remove(deployment().pluginRoot() + "/.ovra/manifests/zwebaideployjson.json"));
    const ToolResult fallback = store({"verify", "zwebaideployjson"});
    EXPECT_EQ(fallback.exitCode, 0) << fallback.describe();
    const QJsonObject o = fallback.json().value("packages").toArray().at(0).toObject();
    EXPECT_EQ(o.value("state").toString(), "intact");
    // Null says that single files could not be compared. The empty list expected below says that
    // they were compared and none had changed.
    EXPECT_TRUE(o.value("changed").isNull());
    EXPECT_EQ(config.json().value("packages").toArray().at(0).toObject().value("changed").toArray(), QJsonArray());
}

// Unpacking differs by format, so each one gets its own round of publish, load and verify. A file
// lost or altered on the way would show as "modified".
TEST_F(StoreCommandsTest, VerifyFindsFreshInstallsIntactInEveryArchiveFormat)
{
    const std::vector<std::pair<const char*, ovrarepo::ArchiveFormat>> formats = {
        {"tar.gz", ovrarepo::ArchiveFormat::TarGz},
        {"tar.zst", ovrarepo::ArchiveFormat::TarZst},
        {"zip", ovrarepo::ArchiveFormat::Zip},
    };
    for (const auto& [name, format] : formats) {
        SCOPED_TRACE(name);
        // A new deployment has none of the packages, so the load has to fetch them again;
        // otherwise it could find those of the round before. This comes before publishSample(),
        // which encrypts with the deployment's key and writes to its settings.
        resetDeployment();
        // Archives and index of the previous format must not be left beside the new ones.
        QDir(dir() + "/repo").removeRecursively();
        publishSample(format);
        loadThroughTheComponent({"alpha"});
        const ToolResult r = store({"verify", "alpha-model", "tnn-runtime"});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        EXPECT_EQ(states(r.json()), (QMap<QString, QString>{{"alpha-model", "intact"}, {"tnn-runtime", "intact"}}));
    }
}

// Removes one of the two packages that "alpha" needs, then checks the disk, what the component
// says about the resource, a second removal and names that are no package names.
TEST_F(StoreCommandsTest, RemoveDeletesThePackageAndItsRecordAndNothingElse)
{
    publishSample();
    loadThroughTheComponent({"alpha"});
    // Makes sure that the record was there, or its absence after the removal would prove nothing.
    ASSERT_TRUE(QFileInfo::exists(record("tnn-runtime")));

    const ToolResult r = store({"remove", "tnn-runtime"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(r.json().value("removed").toBool());
    EXPECT_FALSE(QFileInfo::exists(deployment().packageDir("tnn-runtime")));
    EXPECT_FALSE(QFileInfo::exists(record("tnn-runtime")));
    EXPECT_TRUE(QFileInfo(deployment().packageDir("alpha-model")).isDir());
    EXPECT_TRUE(QFileInfo::exists(record("alpha-model")));

    // Asks the component itself: with alpha-model still in place, the one missing package is
    // enough to make the whole resource unusable.
    const ToolResult paths = tool(QStringList{"paths", "--json"} + hostOptions() + QStringList{"alpha"});
    EXPECT_EQ(paths.exitCode, 1);
    // A missing step in this chain yields an empty value and no crash, so a changed document shows
    // up as a failed comparison.
    EXPECT_EQ(paths.json().value("resources").toArray().at(0).toObject().value("reason").toObject().value("code").toString(),
              "package-missing");

    const ToolResult again = store({"remove", "tnn-runtime"});
    EXPECT_EQ(again.exitCode, 1) << again.describe();
    EXPECT_TRUE(again.errText().contains("not installed")) << again.describe();

    // Names that could leave the root are refused, whatever is there.
    for (const char* bad : {"..", ".ovra", "a/b"}) {
        SCOPED_TRACE(bad);
        const ToolResult refused = store({"remove", bad});
        EXPECT_EQ(refused.exitCode, 1) << refused.describe();
        EXPECT_TRUE(refused.errText().contains("not a valid package name")) << refused.describe();
    }
    EXPECT_TRUE(QFileInfo(deployment().pluginRoot() + "/.ovra/records").isDir());
    EXPECT_TRUE(QFileInfo(deployment().packageDir("alpha-model")).isDir());
}

// A package that was never installed but whose download was interrupted:
// remove deletes the partial download (the next load starts afresh).
TEST_F(StoreCommandsTest, RemoveOfAPackageNotInstalledDeletesItsPartialDownload)
{
    publishSample();
    loadThroughTheComponent({"alpha"});
    const QString root = deployment().pluginRoot();
    const QString partial = root + "/.ovra/partial/never-installed." + QString(64, 'b') + ".part";
    writeFile(partial, QByteArray(300, 'p'));

    const ToolResult r = store({"remove", "never-installed"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(r.json().value("removed").toBool());
    EXPECT_FALSE(QFileInfo::exists(partial));
    EXPECT_TRUE(QFileInfo(deployment().packageDir("alpha-model")).isDir());

    // Nothing of it left: "not installed", as before.
    const ToolResult again = store({"remove", "never-installed"});
    EXPECT_EQ(again.exitCode, 1) << again.describe();
    EXPECT_TRUE(again.errText().contains("not installed")) << again.describe();
}

// The test and the tool compete for the same lock file. Remove has to get the lock before it
// deletes anything, so a refusal leaves both folder and record.
TEST_F(StoreCommandsTest, RemoveLeavesAPackageWhoseLockAnotherProcessHolds)
{
    publishSample();
    loadThroughTheComponent({"beta"});
    // This test process stands in for an installer holding the lock.
    QLockFile lock(deployment().pluginRoot() + "/.ovra/locks/beta-model.lock");
    // A timeout of 0 tries once and does not wait; the same value makes the tool give up at once
    // below.
    ASSERT_TRUE(lock.tryLock(0));
    const ToolResult r = store({"remove", "beta-model", "--lock-timeout", "0"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(r.errText().contains("holds the lock")) << r.describe();
    EXPECT_TRUE(QFileInfo(deployment().packageDir("beta-model")).isDir());
    EXPECT_TRUE(QFileInfo::exists(record("beta-model")));

    lock.unlock();
    // The same command as before now succeeds, which shows that the lock was all that stood in its
    // way.
    const ToolResult freed = store({"remove", "beta-model", "--lock-timeout", "0"});
    EXPECT_EQ(freed.exitCode, 0) << freed.describe();
    EXPECT_FALSE(QFileInfo::exists(deployment().packageDir("beta-model")));
}

// An install holds the lock while the record, the manifest and the folder
// change one after the other: verify waits for it, or says it could not.
TEST_F(StoreCommandsTest, VerifyWaitsForThePackageLockAndNeverReportsAChangeUnderWay)
{
    publishSample();
    loadThroughTheComponent({"beta"});
    QLockFile lock(deployment().pluginRoot() + "/.ovra/locks/beta-model.lock");
    ASSERT_TRUE(lock.tryLock(0));
    const ToolResult held = store({"verify", "beta-model", "--lock-timeout", "0"});
    EXPECT_EQ(held.exitCode, 1) << held.describe();
    const QJsonObject row = held.json().value("packages").toArray().at(0).toObject();
    EXPECT_EQ(row.value("state").toString(), "failed") << held.describe();
    EXPECT_TRUE(row.value("message").toString().contains("holds the lock")) << held.describe();

    lock.unlock();
    const ToolResult freed = store({"verify", "beta-model", "--lock-timeout", "0"});
    EXPECT_EQ(freed.exitCode, 0) << freed.describe();
    EXPECT_EQ(freed.json().value("packages").toArray().at(0).toObject().value("state").toString(), "intact")
        << freed.describe();
}

// An empty lock file names no owner whose process could be looked up, so its age decides. A new
// one counts as held, since its maker may be about to write into it; one two days old is taken
// over.
TEST_F(StoreCommandsTest, RemoveTakesOverALockFileLeftEmptyAndWaitsForAFreshOne)
{
    publishSample();
    loadThroughTheComponent({"beta"});
    // A process killed between creating its lock file and writing into it.
    const QString lockPath = deployment().pluginRoot() + "/.ovra/locks/beta-model.lock";
    // Sets the modification time while the file is open, as setFileTime requires. Nothing is
    // written, so closing leaves that time alone. An age of 0 means now.
    const auto writeEmptyLock = [&](qint64 ageSeconds) {
        QFile f(lockPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime));
    };
    writeEmptyLock(0);
    const ToolResult fresh = store({"remove", "beta-model", "--lock-timeout", "0"});
    EXPECT_EQ(fresh.exitCode, 1) << fresh.describe();
    EXPECT_TRUE(fresh.errText().contains("holds the lock")) << fresh.describe();
    EXPECT_TRUE(QFileInfo(deployment().packageDir("beta-model")).isDir());

    // 172800 seconds, which is two days. The timeout below is 0 again, so the takeover has to work
    // without any waiting.
    writeEmptyLock(2 * 24 * 3600);
    const ToolResult old = store({"remove", "beta-model", "--lock-timeout", "0"});
    EXPECT_EQ(old.exitCode, 0) << old.describe();
    EXPECT_FALSE(QFileInfo::exists(deployment().packageDir("beta-model")));
    EXPECT_FALSE(QFileInfo::exists(record("beta-model")));
}

// Sets access and modification time to two days ago. utime works on folders too, which the staging
// case needs. Call it after the contents are written, since a new entry in a folder renews the
// folder's time.
void makeOld(const QString& path)
{
    const time_t twoDaysAgo = QDateTime::currentDateTimeUtc().addDays(-2).toSecsSinceEpoch();
    const struct utimbuf times {twoDaysAgo, twoDaysAgo};
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0) << path.toStdString();
}

// A removal killed after its record went and before its folder left: the
// folder looks installed by other means, but its journal says it is going;
// gc completes the removal even though the catalogue still names it.
TEST_F(StoreCommandsTest, GcCompletesARemovalThatWasKilledHalfWay)
{
    publishSample();
    loadThroughTheComponent({"beta"});
    const QString root = deployment().pluginRoot();
    ASSERT_TRUE(QFile::remove(record("beta-model")));
    writeFile(root + "/.ovra/records/beta-model.removing", QByteArray());

    const ToolResult r = store({"gc", "--key-file", deployment().keyFile()});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_FALSE(QFileInfo::exists(deployment().packageDir("beta-model"))) << r.describe();
    EXPECT_FALSE(QFileInfo::exists(root + "/.ovra/records/beta-model.removing"));
}

// Fills the root with one item for each reason to remove or to keep, then runs gc dry, for real,
// after a lock is released, and without a readable catalogue.
TEST_F(StoreCommandsTest, GcRemovesUnnamedPackagesAndOldLeftoversOnly)
{
    publishSample();
    loadThroughTheComponent({"alpha", "vision"});
    const QString root = deployment().pluginRoot();
    // As long as a SHA-256 in hex, for the records and the names of the partial files.
    const QString hex = QString(64, 'a');
    // What an older catalogue named: recorded packages no resource names now.
    const auto recordedOrphan = [&](const QString& package) {
        // Leaves what an install leaves: a folder, a record and a manifest. The record matters,
        // because a package without one, such as by-hand below, is kept. The 1000 bytes of the
        // model return in the freed total.
        writeFile(root + "/" + package + "/model.bin", QByteArray(1000, 'm'));
        writeFile(record(package), "{\"version\": \"1\", \"sha256\": \"" + hex.toUtf8() + "\", \"file\": \"x.tar.gz\"}\n");
        writeFile(root + "/.ovra/manifests/" + package + ".json", "{}");
    };
    recordedOrphan("ghost");
    recordedOrphan("held-ghost");
    // Named only in another architecture's entry: kept.
    recordedOrphan("alpha-model-arm64");
    deployment().installPackage("by-hand", {"a.txt"});
    const QString oldPartial = root + "/.ovra/partial/beta-model." + hex + ".part";
    const QString freshPartial = root + "/.ovra/partial/lonely-ov." + hex + ".part";
    writeFile(oldPartial, QByteArray(300, 'p'));
    writeFile(freshPartial, QByteArray(300, 'p'));
    // Comes after the write, which would otherwise renew the time. The fresh partial has the same
    // size and differs in age alone.
    makeOld(oldPartial);
    const QString oldStaging = root + "/.ovra/staging/beta-model.AbC123";
    const QString freshStaging = root + "/.ovra/staging/alpha-model.XyZ789";
    writeFile(oldStaging + "/half.bin", QByteArray(200, 's'));
    writeFile(freshStaging + "/half.bin", QByteArray(200, 's'));
    makeOld(oldStaging);
    // Stays held through both rounds of the loop, so held-ghost is skipped in each of them.
    QLockFile lock(root + "/.ovra/locks/held-ghost.lock");
    ASSERT_TRUE(lock.tryLock(0));

    // The catalogue is encrypted. gc needs the key to learn which packages are still named.
    const QStringList gcOptions{"--key-file", deployment().keyFile()};
    const auto pathsOf = [](const QJsonArray& items) {
        QStringList out;
        for (const QJsonValue& v : items)
            out.append(v.toObject().value("path").toString());
        // Sorting makes the order of the report irrelevant. The expected list is written in sorted
        // order: "/.ovra/partial", "/.ovra/staging", then "/ghost", as a dot sorts before a
        // letter.
        out.sort();
        return out;
    };
    const QStringList expectedRemoved{root + "/.ovra/partial/beta-model." + hex + ".part", oldStaging, root + "/ghost"};
    const struct {
        const char* name;
        bool dryRun;
    } rows[] = {{"dry run", true}, {"for real", false}};
    // The dry run goes first: it must report the same as the real run yet leave everything in
    // place, so the second round starts from the same state.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolResult r = store(QStringList{"gc"} + gcOptions + (row.dryRun ? QStringList{"--dry-run"} : QStringList()));
        EXPECT_EQ(r.exitCode, 1) << r.describe(); // the held package stays
        const QJsonObject doc = r.json();
        EXPECT_EQ(doc.value("dryRun").toBool(), row.dryRun);
        EXPECT_EQ(pathsOf(doc.value("removed").toArray()), expectedRemoved);
        EXPECT_EQ(pathsOf(doc.value("skipped").toArray()), QStringList{root + "/held-ghost"});
        // 1500 bytes: ghost's model, the old partial and the old staging folder. The skipped
        // package is not counted, nor are ghost's record and manifest.
        EXPECT_EQ(static_cast<qint64>(doc.value("freedBytes").toDouble()), 1000 + 300 + 200);
        EXPECT_TRUE(r.errText().contains("held-ghost")) << r.describe();
        // Here and in the next three checks, the item still exists exactly when the run was dry.
        EXPECT_EQ(QFileInfo::exists(root + "/ghost"), row.dryRun);
        EXPECT_EQ(QFileInfo::exists(record("ghost")), row.dryRun);
        EXPECT_EQ(QFileInfo::exists(oldPartial), row.dryRun);
        EXPECT_EQ(QFileInfo::exists(oldStaging), row.dryRun);
    }
    EXPECT_FALSE(QFileInfo::exists(root + "/.ovra/manifests/ghost.json"));
    // Kept for different reasons: a held lock, a name in another architecture's entry, no record,
    // the catalogue itself, packages the catalogue names, and leftovers too fresh to be given up.
    for (const QString& kept : {root + "/held-ghost", record("held-ghost"), root + "/alpha-model-arm64", root + "/by-hand",
                                root + "/zwebaideployjson", root + "/alpha-model", root + "/vision-ov", freshPartial,
                                freshStaging}) {
        SCOPED_TRACE(kept.toStdString());
        EXPECT_TRUE(QFileInfo::exists(kept));
    }

    lock.unlock();
    // Nothing is skipped any more, so the exit code becomes 0. The fresh leftovers are still not
    // reported.
    const ToolResult freed = store(QStringList{"gc"} + gcOptions);
    EXPECT_EQ(freed.exitCode, 0) << freed.describe();
    EXPECT_EQ(pathsOf(freed.json().value("removed").toArray()), QStringList{root + "/held-ghost"});
    EXPECT_FALSE(QFileInfo::exists(root + "/held-ghost"));

    // Without a readable catalogue nothing is taken for unnamed.
    const ToolResult blind = store({"gc", "--key-file", dir() + "/no-such.key"});
    // If an unreadable catalogue were treated as an empty one, every recorded package would look
    // unnamed and be deleted. gc stops with an error instead.
    EXPECT_EQ(blind.exitCode, 1) << blind.describe();
    EXPECT_TRUE(blind.json().value("error").toString().contains("nothing is removed")) << blind.describe();
}

// The tool runs in its home folder: a relative root would have meant a folder
// there. Every command that needs the root refuses, naming the setting.
TEST_F(StoreCommandsTest, CommandsThatNeedThePluginRootRefuseARootThatIsNotAbsolute)
{
    deployment().setSetting("plugins/root", "~/plugins");
    const QString settings = deployment().settingsFile();
    const QStringList commands[] = {
        {"list"}, {"remove", "alpha-model"}, {"verify"}, {"gc"}, {"outdated"}, {"update"},
        {"bundle", "import", dir() + "/none.bundle"},
        {"paths", "--key-file", deployment().keyFile(), "--library", ToolRunner::library(), "alpha"},
        {"load", "--key-file", deployment().keyFile(), "--library", ToolRunner::library(), "alpha"},
    };
    for (const QStringList& command : commands) {
        SCOPED_TRACE(command.join(' ').toStdString());
        const ToolResult r = tool(command + QStringList{"--settings", settings});
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_TRUE(r.errText().contains("the setting [plugins] root=~/plugins in " + settings
                                         + " is not an absolute path (~ is not expanded)")) << r.describe();
        EXPECT_FALSE(QFileInfo::exists(dir() + "/~")) << r.describe();
    }
}

} // namespace
} // namespace tooltest
