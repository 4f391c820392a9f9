// "paths" and "load": the component driven from another process, its answers
// and the reasons the tool gives for a false or failed one.
#include "PseudoTerminal.h"
#include "ProgressView.h"
#include "ToolFixture.h"

#include "host/zpluginconfig.h"
#include "repository/trust/RepositoryIndex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTcpServer>
#include <QUrl>

#include <functional>

namespace tooltest {
namespace {

// A missing value or one that is not an array gives an empty list, so comparisons fail cleanly. An
// element that is not a string becomes an empty string and keeps its place, which leaves the count
// and order intact.
QStringList strings(const QJsonValue& v)
{
    QStringList out;
    for (const QJsonValue& e : v.toArray())
        out.append(e.toString());
    return out;
}

// With no resources at all this is an empty object, whose "success" and "available" read as false.
// Tests that expect a failure therefore also compare the reason or error text.
QJsonObject firstResource(const QJsonObject& doc) { return doc.value("resources").toArray().at(0).toObject(); }

// Drives "paths" and "load" in a separate process and compares their JSON, their text and the
// folders they leave on disk. Tests first shape the deployment, by installing the sample or
// publishing it to a repository, then change one thing and run the tool. The helpers are public
// because the setup functions in the tables reach them through a reference to the fixture. They
// ask for --json; tests of the plain text call tool() directly.
class HostCommandsTest : public ToolFixture {
public:
    ToolResult paths(const QStringList& names, const QStringList& extra = {})
    {
        return tool(QStringList{"paths", "--json"} + hostOptions() + extra + names);
    }
    ToolResult load(const QStringList& names, const QStringList& extra = {}, int timeoutMs = 60000)
    {
        // timeoutMs limits the whole process from outside and is separate from the tool's own
        // --timeout, which is passed in extra. The empty byte array only fills the argument before
        // it.
        return tool(QStringList{"load", "--json"} + hostOptions() + extra + names, QByteArray(), timeoutMs);
    }
    // Run configurations live in the configuration package, not in the package of the resource
    // they belong to.
    QString runConfig(const QString& file) { return deployment().packageDir("zwebaideployjson") + "/runconfig/" + file; }
};

TEST_F(HostCommandsTest, PathsOfInstalledResourcesNameTheirFoldersAndRunConfiguration)
{
    installSample();
    const ToolResult r = paths({"alpha", "beta"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const QJsonObject doc = r.json();
    // No --arch was given, so this is the default architecture.
    EXPECT_EQ(doc.value("architecture").toString(), "x86");
    const QJsonArray resources = doc.value("resources").toArray();
    // Checked as an ASSERT because the lines below index into the array.
    ASSERT_EQ(resources.size(), 2);
    const QJsonObject alpha = resources.at(0).toObject();
    EXPECT_EQ(alpha.value("resource").toString(), "alpha");
    EXPECT_TRUE(alpha.value("available").toBool());
    // The lists are compared in order: the model's folder comes before its runtime's.
    EXPECT_EQ(strings(alpha.value("folders")),
              QStringList({deployment().packageDir("alpha-model"), deployment().packageDir("tnn-runtime")}));
    EXPECT_EQ(alpha.value("runConfig").toString(), runConfig("alpha.json"));
    // isNull is true only for an explicit null and false for an absent key, so the document must
    // carry "reason" even on success.
    EXPECT_TRUE(alpha.value("reason").isNull());
    EXPECT_EQ(strings(resources.at(1).toObject().value("folders")), QStringList{deployment().packageDir("beta-model")});

    // The architecture reaches the component: arm64 has its own package.
    const ToolResult arm = paths({"alpha"}, {"--arch", "arm64"});
    ASSERT_EQ(arm.exitCode, 0) << arm.describe();
    EXPECT_EQ(strings(firstResource(arm.json()).value("folders")),
              QStringList{deployment().packageDir("alpha-model-arm64")});

    // The text form must name the same folders and run configuration as the JSON form.
    const ToolResult text = tool(QStringList{"paths"} + hostOptions() + QStringList{"alpha"});
    ASSERT_EQ(text.exitCode, 0) << text.describe();
    EXPECT_TRUE(text.outText().contains(deployment().packageDir("tnn-runtime"))) << text.describe();
    EXPECT_TRUE(text.outText().contains(runConfig("alpha.json"))) << text.describe();
}

// Each row breaks one thing in a working installation and expects a stable code, a telling piece
// of the message and, where a package is absent, its name. The code separates cases that look
// alike, such as a missing configuration package and a missing config.json inside it.
TEST_F(HostCommandsTest, PathsSaysWhyAResourceIsNotAvailable)
{
    struct Row {
        const char* label;
        std::function<void(HostCommandsTest&)> setup; // after the sample is installed
        QString name;
        QStringList extra;
        QString code;
        QString fragment;
        QStringList packages;
    };
    // The catalogue is encrypted with this pair while the key file keeps the deployment's own, so
    // the two no longer match.
    const QByteArray otherKey(32, 'k');
    const QByteArray otherIv(16, 'i');
    // The setups are functions, not finished states, because the deployment is reset for each row:
    // the table is built once, and each function runs later on the fresh installation. Only the
    // "package missing" row expects a list of packages; the others expect it empty.
    const std::vector<Row> rows = {
        {"no configuration package",
         [](HostCommandsTest& t) { t.deployment().removePackage("zwebaideployjson"); }, "alpha", {},
         "config-package-missing", "zwebaideployjson", {}},
        {"no config.json",
         [](HostCommandsTest& t) { QFile::remove(t.deployment().packageDir("zwebaideployjson") + "/config.json"); },
         "alpha", {}, "config-file-missing", "config.json", {}},
        {"key file named but missing",
         [](HostCommandsTest& t) { QFile::remove(t.deployment().keyFile()); }, "alpha", {}, "bad-key-file",
         "does not exist", {}},
        {"malformed key file",
         [](HostCommandsTest& t) { t.deployment().writeKeyFileText("[catalog]\nkey=12\niv=34\n"); }, "alpha", {},
         "bad-key-file", "not a catalogue key file", {}},
        {"catalogue under another key",
         [otherKey, otherIv](HostCommandsTest& t) {
             t.deployment().writeConfigText(ovratest::TestDeployment::encrypt(otherKey, otherIv, t.sampleCatalog()));
         },
         "alpha", {}, "decrypt-failed", "does not decrypt", {}},
        {"catalogue under another key whose padding fits by chance",
         [](HostCommandsTest& t) {
             // Here decryption under the deployment's key ends with valid padding, so a padding
             // check alone would let the garbage through. The expected code is still
             // decrypt-failed, not the bad-content that a properly encrypted text without JSON
             // gets two rows further down.
             t.deployment().writeConfigText(ovratest::TestDeployment::encryptUnderAKeyWhosePaddingFits(
                 t.deployment().key(), t.deployment().iv(), t.sampleCatalog()));
         },
         "alpha", {}, "decrypt-failed", "does not decrypt", {}},
        {"catalogue not JSON", [](HostCommandsTest& t) { t.deployment().writeCatalog("resources: none"); }, "alpha",
         {}, "bad-content", "not JSON", {}},
        {"catalogue root not an object", [](HostCommandsTest& t) { t.deployment().writeCatalog("[\"alpha\"]"); },
         "alpha", {}, "bad-content", "not an object", {}},
        {"unknown resource", [](HostCommandsTest&) {}, "gamma", {}, "not-in-catalogue", "no resource \"gamma\"", {}},
        {"no entry for the architecture", [](HostCommandsTest&) {}, "beta", {"--arch", "arm64"}, "not-in-catalogue",
         "no entry for architecture \"arm64\"", {}},
        {"package missing", [](HostCommandsTest& t) { t.deployment().removePackage("tnn-runtime"); }, "alpha", {},
         "package-missing", "tnn-runtime", {"tnn-runtime"}},
        {"run configuration missing",
         [](HostCommandsTest& t) {
             // The package beta-model stays installed, so the run configuration is the only thing
             // that can be reported.
             QFile::remove(t.deployment().packageDir("zwebaideployjson") + "/runconfig/beta.json");
         },
         "beta", {}, "runconfig-missing", "beta.json", {}},
        {"run configuration named outside runconfig/",
         [](HostCommandsTest& t) {
             // Seen from runconfig/, ../config.json is a file that does exist. The row thus shows
             // that the name is refused for leaving the folder, not because nothing is found
             // there.
             t.deployment().writeCatalog(
                 QString::fromLatin1(t.sampleCatalog()).replace("\"beta.json\"", "\"../config.json\"").toStdString());
         },
         "beta", {}, "runconfig-unsafe", "runtimeconfig-parent", {}},
        {"openvino entry without default under status 1",
         [](HostCommandsTest& t) { t.deployment().setSetting("ovradeploy/openvinoStatus", 1); }, "lonely", {},
         "openvino-without-default", "openvinoStatus is 1", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The order matters: the reset drops the damage and settings of the previous row, the
        // sample makes everything sound again, and only then is this row's fault put in.
        resetDeployment();
        installSample();
        row.setup(*this);
        const ToolResult r = paths({row.name}, row.extra);
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        const QJsonObject resource = firstResource(r.json());
        EXPECT_FALSE(resource.value("available").toBool());
        // No partial answer: with tnn-runtime missing, alpha-model is still on disk, yet alpha
        // gets no folders at all.
        EXPECT_TRUE(resource.value("folders").toArray().isEmpty());
        const QJsonObject reason = resource.value("reason").toObject();
        EXPECT_EQ(reason.value("code").toString(), row.code) << r.describe();
        EXPECT_TRUE(reason.value("message").toString().contains(row.fragment)) << r.describe();
        EXPECT_EQ(strings(reason.value("packages")), row.packages);
    }
}

TEST_F(HostCommandsTest, PathsWithoutAnyKeyFileSaysSo)
{
    installSample();
    // Neither --key-file nor the environment, and nothing in the XDG folders.
    const ToolResult r = tool({"paths", "--json", "--settings", deployment().settingsFile(), "alpha"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    // Not the same code as in the table above, where a key file was named but did not exist and
    // the answer was bad-key-file.
    EXPECT_EQ(firstResource(r.json()).value("reason").toObject().value("code").toString(), "no-key-file");
}

TEST_F(HostCommandsTest, OpenvinoStatusOneAnswersWithTheDefaultEntry)
{
    installSample();
    // Under status 0 the OpenVINO entry is chosen, so vision resolves to vision-ov. Status 1 below
    // turns the same request to vision-tfl, together with that entry's own run configuration.
    const ToolResult status0 = paths({"vision"});
    ASSERT_EQ(status0.exitCode, 0) << status0.describe();
    EXPECT_EQ(strings(firstResource(status0.json()).value("folders")), QStringList{deployment().packageDir("vision-ov")});

    deployment().setSetting("ovradeploy/openvinoStatus", 1);
    const ToolResult status1 = paths({"vision"});
    ASSERT_EQ(status1.exitCode, 0) << status1.describe();
    const QJsonObject vision = firstResource(status1.json());
    EXPECT_EQ(strings(vision.value("folders")), QStringList{deployment().packageDir("vision-tfl")});
    EXPECT_EQ(vision.value("runConfig").toString(), runConfig("vision-tfl.json"));

    // The lint command's account of the same rule names the same entries.
    writeFile(dir() + "/catalog.json", sampleCatalog());
    // Lint reads the plain catalogue and needs neither key nor settings, so it reports the outcome
    // for both statuses at once.
    const ToolResult lint = tool({"catalog", "lint", "--json", dir() + "/catalog.json"});
    ASSERT_EQ(lint.exitCode, 0) << lint.describe();
    for (const QJsonValue& v : lint.json().value("resources").toArray()) {
        const QJsonObject r = v.toObject();
        const QJsonObject lookup = r.value("lookup").toObject();
        if (r.value("name") == "vision") {
            EXPECT_EQ(strings(lookup.value("openvinoStatus0").toObject().value("packages")), QStringList{"vision-ov"});
            EXPECT_EQ(strings(lookup.value("openvinoStatus1").toObject().value("packages")), QStringList{"vision-tfl"});
        }
        if (r.value("name") == "lonely") {
            // The resource "lonely" has an OpenVINO entry and no default, so under status 1
            // nothing is left to choose. This is the case "paths" reports as
            // openvino-without-default.
            EXPECT_FALSE(lookup.value("openvinoStatus1").toObject().value("found").toBool());
        }
    }
}

TEST_F(HostCommandsTest, EnvironmentAndDefaultLibraryStandInForTheOptions)
{
    installSample();
    // The commands below leave out hostOptions(), so settings, key and library can only come from
    // these variables.
    runner().setEnv("OVRA_SETTINGS", deployment().settingsFile());
    runner().setEnv("OVRA_CATALOG_KEY_FILE", deployment().keyFile());
    runner().setEnv("OVRA_LIBRARY", ToolRunner::library());
    const ToolResult fromEnv = tool({"paths", "alpha"});
    EXPECT_EQ(fromEnv.exitCode, 0) << fromEnv.describe();

    // No OVRA_LIBRARY: the library beside the executable (../lib).
    runner().unsetEnv("OVRA_LIBRARY");
    const ToolResult byDefault = tool({"paths", "alpha"});
    EXPECT_EQ(byDefault.exitCode, 0) << byDefault.describe();

    // An option wins over the environment.
    runner().setEnv("OVRA_SETTINGS", dir() + "/no-such-settings.ini");
    const ToolResult option = tool({"paths", "--settings", deployment().settingsFile(), "alpha"});
    EXPECT_EQ(option.exitCode, 0) << option.describe();
}

TEST_F(HostCommandsTest, AMissingComponentFailsWithItsPath)
{
    const QString missing = dir() + "/nowhere/libovramodelmanager.so";
    const ToolResult text = tool({"paths", "--library", missing, "alpha"});
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_TRUE(text.errText().contains(missing)) << text.describe();
    // Standard output stays empty on failure, so a script reading it never takes an error for a
    // result.
    EXPECT_TRUE(text.out.isEmpty()) << text.describe();

    const ToolResult json = tool({"load", "--json", "--library", missing, "alpha"});
    EXPECT_EQ(json.exitCode, 1);
    // With no component there are no answers for single resources, and the error stands at the top
    // of the document.
    EXPECT_TRUE(json.json().value("error").toString().contains(missing)) << json.describe();
}

TEST_F(HostCommandsTest, LoadFetchesTheConfigurationPackageFirstThenTheResourcesPackages)
{
    // Published but not installed: everything the load reports as present has to come from the
    // repository.
    publishSample();
    const ToolResult r = load({"alpha", "beta"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const QJsonObject doc = r.json();
    EXPECT_EQ(doc.value("thread").toString(), "main");
    EXPECT_EQ(doc.value("mode").toString(), "download");
    const QJsonArray resources = doc.value("resources").toArray();
    ASSERT_EQ(resources.size(), 2);
    EXPECT_TRUE(resources.at(0).toObject().value("success").toBool());
    EXPECT_EQ(strings(resources.at(0).toObject().value("folders")),
              QStringList({deployment().packageDir("alpha-model"), deployment().packageDir("tnn-runtime")}));
    EXPECT_EQ(strings(resources.at(1).toObject().value("folders")), QStringList{deployment().packageDir("beta-model")});

    const QJsonArray fetches = doc.value("fetches").toArray();
    // One configuration package, two packages for alpha and one for beta make 1 + 2 + 1 = 4.
    ASSERT_EQ(fetches.size(), 4) << r.describe();
    // The catalogue is inside this package, so the packages a resource needs are unknown until it
    // has arrived.
    EXPECT_EQ(fetches.at(0).toObject().value("package").toString(), "zwebaideployjson");
    for (const QJsonValue& f : fetches) {
        EXPECT_TRUE(f.toObject().value("ok").toBool()) << r.describe();
        // A missing count reads as 0 and fails here, so the comparison of verified and total bytes
        // below cannot pass on two absent values unnoticed.
        EXPECT_GT(f.toObject().value("receivedBytes").toDouble(), 0);
        // Every byte checked against the index before it was installed.
        EXPECT_EQ(f.toObject().value("verifiedBytes"), f.toObject().value("totalBytes")) << r.describe();
    }
    EXPECT_TRUE(QFileInfo(deployment().packageDir("beta-model") + "/model/beta-model.bin").isFile());

    // A new process finds the same resources, so the result lies on disk and not in the state of
    // the loading process.
    const ToolResult after = paths({"alpha", "beta"});
    EXPECT_EQ(after.exitCode, 0) << after.describe();
}

TEST_F(HostCommandsTest, LoadFromAWorkerThreadIsAnsweredAsFromTheMainThread)
{
    publishSample();
    // The unknown name stands between two good ones. Answers must keep the order of the request,
    // and alpha must still load after gamma has failed; a single failure is enough for exit code
    // 1.
    const ToolResult r = load({"beta", "gamma", "alpha"}, {"--from-worker-thread"});
    EXPECT_EQ(r.exitCode, 1) << r.describe(); // gamma is not in the catalogue
    const QJsonObject doc = r.json();
    EXPECT_EQ(doc.value("thread").toString(), "worker");
    const QJsonArray resources = doc.value("resources").toArray();
    ASSERT_EQ(resources.size(), 3);
    EXPECT_TRUE(resources.at(0).toObject().value("success").toBool()) << r.describe();
    EXPECT_FALSE(resources.at(1).toObject().value("success").toBool());
    EXPECT_TRUE(resources.at(1).toObject().value("error").toString().contains("no resource \"gamma\"")) << r.describe();
    EXPECT_TRUE(resources.at(2).toObject().value("success").toBool()) << r.describe();
    EXPECT_EQ(strings(resources.at(2).toObject().value("folders")),
              QStringList({deployment().packageDir("alpha-model"), deployment().packageDir("tnn-runtime")}));
}

TEST_F(HostCommandsTest, LoadPrintsResultsOnStandardOutputAndPlainProgressOnStandardError)
{
    publishSample();
    const ToolResult r = tool(QStringList{"load"} + hostOptions() + QStringList{"beta"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    // An exact comparison: one progress line strayed to standard output would break it.
    EXPECT_EQ(r.outText(), "beta: loaded\n  " + deployment().packageDir("beta-model") + "\n") << r.describe();
    const QString err = r.errText();
    EXPECT_TRUE(err.contains("fetching zwebaideployjson\n")) << r.describe();
    EXPECT_TRUE(err.contains("fetching beta-model\n")) << r.describe();
    EXPECT_TRUE(err.contains(QRegularExpression("beta-model: [0-9.]+ KiB fetched in"))) << r.describe();
    EXPECT_FALSE(err.contains('\x1b')) << "terminal control codes in a pipe: " << r.describe();

    // --quiet: the same result, and nothing else.
    resetDeployment();
    publishSample();
    const ToolResult quiet = tool(QStringList{"load", "--quiet"} + hostOptions() + QStringList{"beta"});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.describe();
    EXPECT_EQ(quiet.outText(), "beta: loaded\n  " + deployment().packageDir("beta-model") + "\n") << quiet.describe();
    EXPECT_TRUE(quiet.err.isEmpty()) << quiet.describe();
}

TEST_F(HostCommandsTest, ResumedFetchSaysWhereItResumedAndCountsOnlyThisRun)
{
    // 4 KiB chunks: half of beta-model's archive is 12 whole chunks.
    const QString repo = publishSample(ovrarepo::ArchiveFormat::TarGz, 4096);
    QFile indexFile(repo + "/index.json");
    ASSERT_TRUE(indexFile.open(QIODevice::ReadOnly));
    ovrarepo::RepositoryIndex index;
    // The index is parsed with the component's own rule for package names. The entry found next
    // points into index, which therefore has to outlive its use.
    ASSERT_TRUE(ovrarepo::RepositoryIndex::parse(indexFile.readAll(), &zpluginconfig::isValidPackageName, &index).ok());
    const ovrarepo::IndexEntry* beta = index.find("beta-model");
    ASSERT_NE(beta, nullptr);
    ASSERT_GE(beta->chunks.size(), 20);
    const QByteArray archive = readFile(repo + '/' + beta->file);
    // The division comes first and drops any odd chunk, so the held part ends on a chunk boundary:
    // 24 or 25 chunks both give 12, and 12 * 4096 = 49152 bytes.
    const int held = beta->chunks.size() / 2 * 4096;
    const QString root = QFileInfo(deployment().packageDir("beta-model")).path();
    // The name of the partial file carries the archive's SHA-256, which ties it to this exact
    // archive. The bytes are the true beginning of it, so they can be kept.
    writeFile(root + "/.ovra/partial/beta-model." + beta->sha256 + ".part", archive.left(held));

    const ToolResult r = tool(QStringList{"load"} + hostOptions() + QStringList{"beta"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    const QString err = r.errText();
    // Formatted by the tool's own function, so rounding and unit match the output whatever the
    // size is.
    const QString at = ProgressView::bytesText(held);
    EXPECT_TRUE(err.contains("beta-model: resumed at " + at + "\n")) << r.describe();
    // The end line counts this run's bytes only.
    EXPECT_TRUE(err.contains(QRegularExpression("beta-model: " + QRegularExpression::escape(ProgressView::bytesText(beta->size - held)) +
                                                " fetched in [0-9.]+ s \\([^)]*\\), resumed at " + QRegularExpression::escape(at))))
        << r.describe();
}

TEST_F(HostCommandsTest, ProgressOnATerminalMovesTheCursorUnlessTheTerminalIsDumb)
{
    struct Row {
        const char* term;
        bool bars;
    };
    for (const Row& row : {Row{"xterm", true}, Row{"dumb", false}}) {
        SCOPED_TRACE(row.term);
        // Each row needs a real download, since an installed package would give no progress to
        // draw.
        resetDeployment();
        publishSample();
        PseudoTerminal terminal;
        ASSERT_TRUE(terminal.isOpen());
        runner().setEnv("TERM", row.term);
        // Only standard error goes to the terminal; standard output is still captured and must
        // stay free of control codes.
        runner().setStderrFile(terminal.slaveName());
        const ToolResult r = tool(QStringList{"load"} + hostOptions() + QStringList{"beta"});
        // Undone before the ASSERT, which may leave the test at once.
        runner().setStderrFile(QString());
        ASSERT_EQ(r.exitCode, 0) << r.describe();
        EXPECT_FALSE(r.out.contains('\x1b')) << r.describe();
        const QByteArray drawn = terminal.readAvailable();
        EXPECT_EQ(drawn.contains("\x1b["), row.bars) << drawn.toStdString();
        EXPECT_TRUE(drawn.contains("beta-model")) << drawn.toStdString();
        // A dumb terminal cannot move its cursor, so it gets the same plain lines as a pipe.
        if (!row.bars) {
            EXPECT_TRUE(drawn.contains("fetching beta-model")) << drawn.toStdString();
        }
    }
}

TEST_F(HostCommandsTest, FailureReasonsGoToStandardError)
{
    installSample();
    deployment().removePackage("beta-model");
    // Called through tool() because this test reads the text form, which the helpers' --json would
    // replace.
    const ToolResult paths = tool(QStringList{"paths"} + hostOptions() + QStringList{"alpha", "beta"});
    EXPECT_EQ(paths.exitCode, 1) << paths.describe();
    EXPECT_TRUE(paths.outText().startsWith("alpha (x86): available\n")) << paths.describe();
    EXPECT_FALSE(paths.outText().contains("beta")) << paths.describe();
    // The message names the command, the resource and the architecture, so it can be understood
    // apart from the successes on the other stream.
    EXPECT_TRUE(paths.errText().contains("ovramodel paths: beta (x86): not available: ")) << paths.describe();

    const ToolResult load =
        tool(QStringList{"load", "--mode", "installed-only"} + hostOptions() + QStringList{"beta", "alpha"});
    EXPECT_EQ(load.exitCode, 1) << load.describe();
    EXPECT_TRUE(load.outText().startsWith("alpha: loaded\n")) << load.describe();
    EXPECT_FALSE(load.outText().contains("beta")) << load.describe();
    EXPECT_TRUE(load.errText().contains("ovramodel load: beta: failed: package beta-model is not installed"))
        << load.describe();

    // Under --json the document holds the reason, and standard error says it too.
    const ToolResult json =
        tool(QStringList{"load", "--json", "--mode", "installed-only"} + hostOptions() + QStringList{"beta"});
    EXPECT_EQ(json.exitCode, 1) << json.describe();
    EXPECT_TRUE(firstResource(json.json()).value("error").toString().contains("not installed")) << json.describe();
    EXPECT_TRUE(json.errText().contains("beta: failed:")) << json.describe();
}

TEST_F(HostCommandsTest, LoadSaysWhyAResourceFailed)
{
    // Gets a port from the system and gives it up again, so a connection to it is refused. The
    // number must be read before close(), after which serverPort() is 0.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = closed.serverPort();
    closed.close();

    struct Row {
        const char* label;
        std::function<void(HostCommandsTest&)> setup; // after the sample is published
        QString name;
        QStringList extra;
        QString fragment;
    };
    // Each fragment points at the cause: the name asked for, the configuration package, the host,
    // the mode or the damaged package. An empty extra means the default download mode.
    const std::vector<Row> rows = {
        {"unknown resource", [](HostCommandsTest&) {}, "gamma", {}, "no resource \"gamma\""},
        {"repository folder missing",
         [](HostCommandsTest& t) { t.pointAtRepository(QUrl::fromLocalFile(t.dir() + "/gone").toString()); },
         "alpha", {}, "configuration package could not be fetched"},
        {"repository port closed",
         [closedPort](HostCommandsTest& t) {
             t.pointAtRepository(QString("http://127.0.0.1:%1/repo/").arg(closedPort));
         },
         "alpha", {}, "127.0.0.1"},
        {"installed only, nothing installed", [](HostCommandsTest&) {}, "alpha", {"--mode", "installed-only"},
         "not installed"},
        {"damaged archive",
         [](HostCommandsTest& t) {
             // Every archive of beta-model is overwritten while the signed index stays as it was,
             // so the file no longer agrees with its entry. The configuration package is
             // untouched, which lets the load get as far as beta-model.
             const QDir repo(t.dir() + "/repo");
             for (const QString& f : repo.entryList({"beta-model-*"}))
                 t.writeFile(repo.filePath(f), "not an archive at all");
         },
         "beta", {}, "package beta-model:"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        resetDeployment();
        // Publishing also points the deployment at the sample repository, so the row's setup must
        // follow it to point elsewhere.
        publishSample();
        row.setup(*this);
        const ToolResult r = load({row.name}, row.extra);
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        const QJsonObject resource = firstResource(r.json());
        EXPECT_FALSE(resource.value("success").toBool());
        EXPECT_TRUE(resource.value("error").toString().contains(row.fragment)) << r.describe();
    }
}

TEST_F(HostCommandsTest, LoadGivesUpAtItsTimeoutWhenTheRepositoryNeverAnswers)
{
    // Connections wait in the listen queue and nobody answers them.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    publishSample();
    // Set after publishSample, which would otherwise put its own repository back.
    pointAtRepository(QString("http://127.0.0.1:%1/repo/").arg(silent.serverPort()));
    // The tool's limit is 1 second and the process limit 30, so the tool has time to give its own
    // answer before the test would stop it.
    const ToolResult r = load({"alpha"}, {"--timeout", "1"}, 30000);
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_EQ(firstResource(r.json()).value("error").toString(), "no answer within 1 s") << r.describe();
}

TEST_F(HostCommandsTest, ARefusedRepositoryWithInstalledCopiesIsAWarningNotUpToDate)
{
    const QString repo = publishSample();
    // Puts beta and the configuration package on disk, the copies the runs below fall back to.
    ASSERT_EQ(load({"beta"}).exitCode, 0);
    // The index no longer verifies: the installed copies are served, and the
    // run says so on standard error (also with --quiet) and in --json.
    writeFile(repo + "/index.json.sig", "broken\n");
    const ToolResult text = tool(QStringList{"load", "--quiet"} + hostOptions() + QStringList{"beta"});
    EXPECT_EQ(text.exitCode, 0) << text.describe();
    EXPECT_TRUE(text.errText().contains(QRegularExpression("warning: package beta-model: .*not signed by a configured key")))
        << text.describe();
    const ToolResult lines = tool(QStringList{"load"} + hostOptions() + QStringList{"beta"});
    // An index that fails its check cannot show that the copy is current, so the tool may say only
    // that it kept it.
    EXPECT_FALSE(lines.errText().contains("up to date")) << lines.describe();
    EXPECT_TRUE(lines.errText().contains("beta-model: installed copy kept")) << lines.describe();

    const ToolResult json = load({"beta"});
    EXPECT_EQ(json.exitCode, 0) << json.describe();
    const QJsonArray fetches = json.json().value("fetches").toArray();
    ASSERT_FALSE(fetches.isEmpty()) << json.describe();
    for (const QJsonValue& f : fetches) {
        // The fetch counts as ok because a usable copy is in place; the warning is what tells it
        // from a normal success. Every entry must carry one, the configuration package's included.
        EXPECT_TRUE(f.toObject().value("ok").toBool()) << json.describe();
        EXPECT_TRUE(f.toObject().value("warning").toString().contains("not signed")) << json.describe();
    }

    // A sound repository again: no warning.
    ASSERT_EQ(tool({"repo", "pack", dir() + "/content", "--out", repo, "--key", signingKey()}).exitCode, 0);
    const ToolResult fine = load({"beta"});
    for (const QJsonValue& f : fine.json().value("fetches").toArray())
        EXPECT_TRUE(f.toObject().value("warning").isNull()) << fine.describe();
}

} // namespace
} // namespace tooltest
