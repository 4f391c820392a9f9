// "bundle export" and "bundle import": a bundle made on a machine with the
// repository installs on one whose repository cannot be reached; one altered
// or cut short anywhere installs nothing.
#include "ToolFixture.h"

#include "publisher/RepositoryPublisher.h"
#include "NginxServer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <functional>

namespace tooltest {
namespace {

// The helpers depend on their order: exportAlpha() sets repo_ and needs the first deployment,
// offlineMachine() then replaces that deployment, and import() runs against whichever one is
// current. Bundles are kept as bytes in memory, so a test can alter them or offer them again after
// the reset.
class BundleCommandsTest : public ToolFixture {
protected:
    // A bundle of "alpha", exported from a deployment that has its catalogue.
    QByteArray exportAlpha()
    {
        repo_ = publishSample();
        // Loading beta brings in the catalogue that the export of alpha then reads. Alpha itself
        // is not loaded, so the export does not start from an installed alpha.
        const ToolResult load = tool(QStringList{"load", "--json"} + hostOptions() + QStringList{"beta"});
        EXPECT_EQ(load.exitCode, 0) << load.describe();
        const QString file = dir() + "/alpha.bundle";
        const ToolResult r = tool({"bundle", "export", "--json", "--settings", deployment().settingsFile(), "--key-file",
                                   deployment().keyFile(), "-o", file, "alpha"});
        EXPECT_EQ(r.exitCode, 0) << r.describe();
        // QJsonArray comparison respects order, so this also fixes the configuration package as
        // the first entry, ahead of the packages its catalogue names.
        EXPECT_EQ(r.json().value("packages").toArray(),
                  QJsonArray({"zwebaideployjson", "alpha-model", "tnn-runtime"}));
        return readFile(file);
    }
    // A machine whose repository is out of reach: nothing installed yet.
    // It shares the catalogue key with the exporting one.
    void offlineMachine()
    {
        // Each deployment has a random key, so the old one is read before the reset and written
        // over the new one. Without it the imported catalogue could not be decrypted here.
        const QByteArray key = readFile(deployment().keyFile());
        resetDeployment();
        writeFile(deployment().keyFile(), key);
        pointAtRepository("http://127.0.0.1:1/repo/");
    }
    // Writes the bytes to a file first, since the command takes a path. The same file name is used
    // for each call, so a later import replaces what an earlier one carried.
    ToolResult import(const QByteArray& bundle)
    {
        const QString file = dir() + "/carried.bundle";
        writeFile(file, bundle);
        return tool({"bundle", "import", "--json", "--settings", deployment().settingsFile(), file});
    }
    // Collects package folders and also files left in the partial area, so a refused import that
    // stopped half way shows up too. entryList() is called without QDir::Hidden, so .ovra itself
    // is not counted as a package; that is why its partial folder is looked at separately.
    QStringList installedAnything()
    {
        QStringList out = QDir(deployment().pluginRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QDirIterator it(deployment().pluginRoot() + "/.ovra/partial", QDir::Files);
        while (it.hasNext())
            out.append(it.next());
        return out;
    }
    QString repo_;
};

TEST_F(BundleCommandsTest, GoodBundleInstallsOfflineAndTheResourceIsAvailable)
{
    const QByteArray bundle = exportAlpha();
    offlineMachine();
    // No repository at all: only its key.
    deployment().setSetting("repository/url", "");
    const ToolResult r = import(bundle);
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    QStringList packages;
    for (const QJsonValue& v : r.json().value("packages").toArray()) {
        EXPECT_TRUE(v.toObject().value("installed").toBool()) << r.describe();
        packages.append(v.toObject().value("package").toString());
    }
    // Sorted because this test asks which packages were installed, not in what order they are
    // reported.
    packages.sort();
    EXPECT_EQ(packages, QStringList({"alpha-model", "tnn-runtime", "zwebaideployjson"}));

    const ToolResult paths = tool(QStringList{"paths", "--json"} + hostOptions() + QStringList{"alpha"});
    EXPECT_EQ(paths.exitCode, 0) << paths.describe();
    const ToolResult verify = tool({"verify", "--json", "--settings", deployment().settingsFile()});
    EXPECT_EQ(verify.exitCode, 0) << verify.describe();
}

TEST_F(BundleCommandsTest, ExportFromAnHttpRepositoryChecksWhatTheServerSends)
{
    repo_ = publishSample();
    const ToolResult load = tool(QStringList{"load", "--json"} + hostOptions() + QStringList{"beta"});
    ASSERT_EQ(load.exitCode, 0) << load.describe();
    // value(0) gives an empty name when nothing matches, which the assertion below turns into a
    // clear failure.
    const QString archiveName = QDir(repo_).entryList({"tnn-runtime-*"}, QDir::Files).value(0);
    ASSERT_FALSE(archiveName.isEmpty());
    struct Row {
        const char* name;
        bool damaged;
    };
    // The damaged row comes first: the intact one ends on a machine without the catalogue.
    for (const Row& row : {Row{"the server sends a damaged archive", true}, Row{"the server sends what was published", false}}) {
        SCOPED_TRACE(row.name);
        // Each row serves its own copy of the repository, so the damaged bytes cannot reach the
        // intact row and repo_ stays as published.
        const QString served = dir() + (row.damaged ? "/served-damaged" : "/served");
        for (const QString& f : QDir(repo_).entryList(QDir::Files)) {
            QByteArray bytes = readFile(repo_ + "/" + f);
            // Flips one bit a third of the way in: in an archive of 3000 bytes, that is byte 1000.
            // The size stays the same and the index and its signature are copied unchanged, so
            // only a check of the archive's content can notice.
            if (row.damaged && f == archiveName)
                bytes[bytes.size() / 3] = static_cast<char>(bytes.at(bytes.size() / 3) ^ 0x20);
            writeFile(served + "/" + f, bytes);
        }
        ovratest::NginxServer nginx;
        ovratest::NginxServer::Options options;
        options.root = served;
        ASSERT_TRUE(nginx.start(options)) << nginx.errorString().toStdString();
        pointAtRepository(nginx.url("/"));
        const QString file = dir() + "/http.bundle";
        const ToolResult r = tool({"bundle", "export", "--json", "--settings", deployment().settingsFile(), "--key-file",
                                   deployment().keyFile(), "-o", file, "alpha"});
        QStringList asked;
        for (const ovratest::NginxServer::LoggedRequest& q : nginx.requests())
            asked.append(q.uri);
        // Checked for both rows before they part: the export must have fetched the index, its
        // signature and the archive from the server. For the damaged row this shows that the
        // refusal came after the download and not from an earlier error.
        EXPECT_TRUE(asked.contains("/index.json") && asked.contains("/index.json.sig") && asked.contains("/" + archiveName))
            << asked.join(' ').toStdString();
        // The error has to name the archive, and no output file may remain. Both rows use the same
        // output path, so its absence here also means that the next row's bundle is newly written.
        if (row.damaged) {
            EXPECT_EQ(r.exitCode, 1) << r.describe();
            EXPECT_TRUE(r.json().value("error").toString().contains(archiveName)) << r.describe();
            EXPECT_FALSE(QFileInfo::exists(file));
            continue;
        }
        ASSERT_EQ(r.exitCode, 0) << r.describe();
        EXPECT_EQ(r.json().value("packages").toArray(), QJsonArray({"zwebaideployjson", "alpha-model", "tnn-runtime"}));
        const QByteArray bundle = readFile(file);
        // The bundle is already in memory, so the server can go before the import; nothing the
        // import installs can come from it.
        nginx.stop();

        offlineMachine();
        deployment().setSetting("repository/url", "");
        const ToolResult in = import(bundle);
        ASSERT_EQ(in.exitCode, 0) << in.describe();
        const ToolResult paths = tool(QStringList{"paths", "--json"} + hostOptions() + QStringList{"alpha"});
        EXPECT_EQ(paths.exitCode, 0) << paths.describe();
    }
}

TEST_F(BundleCommandsTest, BundleAlteredOrCutShortAnywhereInstallsNothing)
{
    const QByteArray bundle = exportAlpha();
    const QByteArray archive = readFile(repo_ + "/" + QDir(repo_).entryList({"tnn-runtime-*"}, QDir::Files).value(0));
    ASSERT_FALSE(archive.isEmpty());
    // Takes the array by value, so the bundle shared by the rows stays intact.
    const auto flipAt = [](QByteArray b, qsizetype at) {
        b[static_cast<int>(at)] = static_cast<char>(b.at(static_cast<int>(at)) ^ 0x20);
        return b;
    };
    // Occurrences count from 0, and each search starts one byte after the previous hit: occurrence
    // 1 is the second place the needle appears. A needle that is not found gives -1, which the
    // expectation reports.
    const auto offsetOf = [&](const QByteArray& needle, int occurrence) {
        qsizetype at = -1;
        for (int i = 0; i <= occurrence; ++i)
            at = bundle.indexOf(needle, at + 1);
        EXPECT_GE(at, 0) << needle.toStdString();
        return at;
    };
    // The first 64 bytes of the archive locate it inside the bundle, so cuts and flips can be
    // placed within it. The offsets into names hit a letter, and XOR with 0x20 only changes its
    // case: "serial" becomes "sErial", "files" becomes "fiLes" and "index.json.sig" becomes
    // "inDex.json.sig". The JSON therefore stays well formed, and parsing alone would not reveal
    // the change. The cuts of 512 and 1024 bytes follow the tar end marker, which is two zero
    // blocks of 512 bytes.
    const std::vector<std::pair<const char*, QByteArray>> rows = {
        {"cut in half", bundle.left(bundle.size() / 2)},
        {"cut before its last entry ends", bundle.left(offsetOf(archive.left(64), 0) + archive.size() / 2)},
        {"a byte of an archive", flipAt(bundle, offsetOf(archive.left(64), 0) + archive.size() / 3)},
        {"a byte of the index", flipAt(bundle, offsetOf("\"serial\"", 0) + 2)},
        {"a byte of the listing", flipAt(bundle, offsetOf("\"files\"", 0) + 3)},
        {"a byte of an entry header", flipAt(bundle, offsetOf("index.json.sig", 1) + 2)},
        {"cut by 1 byte (inside the end marker)", bundle.left(bundle.size() - 1)},
        {"cut by 512 bytes (half the end marker)", bundle.left(bundle.size() - 512)},
        {"cut by 1024 bytes (the end marker gone)", bundle.left(bundle.size() - 1024)},
        {"data appended", bundle + "more"},
        {"a record of zeros and data appended", bundle + QByteArray(10240, '\0') + "x"},
        {"empty", QByteArray()},
    };
    for (const auto& [name, altered] : rows) {
        SCOPED_TRACE(name);
        // A new deployment for each row, so that what one row might leave behind cannot make a
        // later row fail or pass.
        offlineMachine();
        const ToolResult r = import(altered);
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_TRUE(r.json().value("error").toString().contains("refused")) << r.describe();
        EXPECT_EQ(r.json().value("category").toString(), "invalid-input") << r.describe();
        // The exit status alone would not show a partial install; both the plug-in root and the
        // partial area must be empty.
        EXPECT_EQ(installedAnything(), QStringList());
    }
}

TEST_F(BundleCommandsTest, BundleOfAnotherKeyOrAnOlderSerialIsRefused)
{
    const QByteArray bundle = exportAlpha();
    // A machine that has seen a newer index already.
    offlineMachine();
    // Accepting this bundle first shows that it is good. When the same bytes are refused later,
    // the cause is what the machine has seen in between.
    const ToolResult first = import(bundle);
    ASSERT_EQ(first.exitCode, 0) << first.describe();
    // Packing the same content into the same repository again publishes a newer index, signed with
    // the same key, so the serial is what sets the two bundles apart.
    const auto republished = ovrarepo::RepositoryPublisher::pack(dir() + "/content", repo_, signingKey(), ovrarepo::ArchiveFormat::TarGz);
    ASSERT_TRUE(republished.result.ok());
    {
        // Accept the newer serial, then offer the older bundle again.
        const QString newer = dir() + "/newer.bundle";
        // The export needs the new index, so the unreachable address set by offlineMachine() is
        // replaced with the repository's folder.
        pointAtRepository(QUrl::fromLocalFile(repo_).toString());
        const ToolResult r = tool({"bundle", "export", "--settings", deployment().settingsFile(), "--key-file",
                                   deployment().keyFile(), "-o", newer, "alpha"});
        ASSERT_EQ(r.exitCode, 0) << r.describe();
        const ToolResult in = import(readFile(newer));
        ASSERT_EQ(in.exitCode, 0) << in.describe();
    }
    const ToolResult old = import(bundle);
    EXPECT_EQ(old.exitCode, 1) << old.describe();
    EXPECT_TRUE(old.json().value("error").toString().contains("older than serial")) << old.describe();
    EXPECT_EQ(old.json().value("category").toString(), "index-rollback") << old.describe();
    // Told in the journal too, as a refused import.
    const ToolResult history = tool({"history", "--json", "--settings", deployment().settingsFile()});
    ASSERT_EQ(history.exitCode, 0) << history.describe();
    const QJsonArray events = history.json().value("events").toArray();
    ASSERT_FALSE(events.isEmpty()) << history.describe();
    // The refused import is the latest operation, so it must be the last event. The successful
    // imports before it are also in the journal, which is why the category is checked as well.
    EXPECT_EQ(events.last().toObject().value("operation").toString(), "import") << history.describe();
    EXPECT_EQ(events.last().toObject().value("category").toString(), "index-rollback") << history.describe();

    // Signed by a key this machine does not trust.
    offlineMachine();
    // Set after offlineMachine(), since that starts a new deployment. The new machine has not
    // accepted a serial either, so the refusal can only be about the key and not about a rollback.
    deployment().setSetting("repository/publicKey", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    const ToolResult foreign = import(bundle);
    EXPECT_EQ(foreign.exitCode, 1) << foreign.describe();
    EXPECT_TRUE(foreign.json().value("error").toString().contains("not signed by a configured key")) << foreign.describe();
    // This check is possible here because the machine is new. After the rollback above it would
    // fail, as the packages of the newer bundle are rightly installed.
    EXPECT_EQ(installedAnything(), QStringList());
}

} // namespace
} // namespace tooltest
