// "outdated" and "update" against a repository that moved on, is out of
// reach or serves a damaged archive, and loads under updatePolicy.
#include "NginxServer.h"
#include "ToolFixture.h"

#include "publisher/RepositoryPublisher.h"

#include <QRandomGenerator>
#include "repository/core/Outcome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>

#include <functional>

namespace tooltest {
namespace {

// The tests share one pattern: publish the sample repository, load alpha at 1.0.11, change the
// repository or the installation, run a command, then compare its answer with what is on disk. The
// helpers below do these steps and reduce the JSON to maps, so that a whole answer can be compared
// at once.
class UpdateCommandsTest : public ToolFixture {
public: // the table rows' steps call them
    // A failed ASSERT_EQ leaves only this helper, not the test that called it, so the later checks
    // still run and may report failures that follow from the first one.
    void load(const QStringList& names)
    {
        const ToolResult r = tool(QStringList{"load", "--json"} + hostOptions() + names);
        ASSERT_EQ(r.exitCode, 0) << r.describe();
    }
    // Puts the options after the arguments, so the first argument must be the command name; an
    // empty list is not allowed, because constFirst() needs an element.
    ToolResult host(const QStringList& arguments)
    {
        QStringList options{"--json", "--settings", deployment().settingsFile()};
        if (arguments.constFirst() == "update") // it reads the catalogue
            options += QStringList{"--key-file", deployment().keyFile()};
        return tool(arguments + options);
    }
    // Publishes alpha-model again with other content under `version`.
    void republishAlpha(const QString& version)
    {
        // Changes the content folder that publishSample() left and packs it into the same
        // repository folder with the fixture's signing key, so the deployment's settings stay
        // valid. The replacement looks for the exact 1.0.11 entry: in a manifest that already
        // names another version it changes nothing, and the pack would keep that version.
        const QString content = dir() + "/content";
        writeFile(content + "/alpha-model/params.json", "{\"package\": \"alpha-model\", \"release\": 2}\n");
        QByteArray manifest = readFile(content + "/manifest.json");
        manifest.replace("\"alpha-model\": \"1.0.11\"", "\"alpha-model\": \"" + version.toUtf8() + "\"");
        writeFile(content + "/manifest.json", manifest);
        const auto packed = ovrarepo::RepositoryPublisher::pack(content, dir() + "/repo", signingKey(), ovrarepo::ArchiveFormat::TarGz);
        ASSERT_TRUE(packed.result.ok()) << packed.result.message.toStdString();
    }
    QString installedVersion(const QString& package)
    {
        // Reads the version from the package's record, not from its folder, so it tells nothing
        // about the files; tests that care compare params.json as well. A package without a
        // readable record gives an empty string.
        QFile f(deployment().pluginRoot() + "/.ovra/records/" + package + ".json");
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        return QJsonDocument::fromJson(f.readAll()).object().value("version").toString();
    }
    static QMap<QString, QString> outdatedOf(const QJsonObject& doc)
    {
        // A document without a packages array also gives an empty map, the same as an answer with
        // nothing outdated. The exit code or the error text has to tell them apart.
        QMap<QString, QString> out;
        for (const QJsonValue& v : doc.value("packages").toArray()) {
            const QJsonObject o = v.toObject();
            out.insert(o.value("package").toString(), o.value("installed").toString() + " -> " + o.value("available").toString());
        }
        return out;
    }
    static QMap<QString, QString> statesOf(const QJsonObject& doc)
    {
        QMap<QString, QString> out;
        for (const QJsonValue& v : doc.value("packages").toArray())
            out.insert(v.toObject().value("package").toString(), v.toObject().value("state").toString());
        return out;
    }
};

TEST_F(UpdateCommandsTest, OutdatedAndUpdateFollowTheRepositoryAndKeepTheOldVersionOnFailure)
{
    // An empty alphaState skips the check of the update's package states, as in the unreachable
    // row, where update is only expected to fail and leave 1.0.11 in place.
    struct Row {
        const char* name;
        std::function<void(UpdateCommandsTest*)> change;
        int outdatedExit;
        QMap<QString, QString> outdated; // empty with outdatedExit 1: no index
        int updateExit;
        QString alphaAfterUpdate;
        QString alphaState;
    };
    // Exit code 1 from outdated covers two cases: a newer version exists, or the index could not
    // be read. The damaged archive row belongs to the first, because only the archive is cut and
    // the index still announces 2.0.0.
    const std::vector<Row> rows = {
        {"up to date", [](UpdateCommandsTest*) {}, 0, {}, 0, "1.0.11", "current"},
        {"outdated", [](UpdateCommandsTest* t) { t->republishAlpha("2.0.0"); }, 1,
         {{"alpha-model", "1.0.11 -> 2.0.0"}}, 0, "2.0.0", "updated"},
        {"repository unreachable", [](UpdateCommandsTest* t) { t->pointAtRepository("http://127.0.0.1:1/repo/"); }, 1,
         {}, 1, "1.0.11", ""},
        {"damaged archive",
         [](UpdateCommandsTest* t) {
             t->republishAlpha("2.0.0");
             const QStringList archives = QDir(t->dir() + "/repo").entryList({"alpha-model-2.0.0*"}, QDir::Files);
             // Exactly one match makes sure the file cut below is the archive of the new version;
             // at half its length it must make the update fail and keep 1.0.11.
             ASSERT_EQ(archives.size(), 1);
             QFile f(t->dir() + "/repo/" + archives.at(0));
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             ASSERT_TRUE(f.resize(f.size() / 2));
         },
         1, {{"alpha-model", "1.0.11 -> 2.0.0"}}, 1, "1.0.11", "failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs its own start: the new deployment drops what the last row installed, and
        // removing the folder drops any 2.0.0 archive, whole or cut, before 1.0.11 is published
        // again.
        resetDeployment();
        QDir(dir() + "/repo").removeRecursively();
        publishSample();
        load({"alpha"});
        const QByteArray before = readFile(deployment().packageDir("alpha-model") + "/params.json");
        row.change(this);

        const ToolResult outdated = host({"outdated"});
        EXPECT_EQ(outdated.exitCode, row.outdatedExit) << outdated.describe();
        if (row.outdatedExit == 1 && row.outdated.isEmpty()) {
            EXPECT_TRUE(outdated.json().value("error").toString().contains("no usable index")) << outdated.describe();
        } else {
            EXPECT_EQ(outdatedOf(outdated.json()), row.outdated) << outdated.describe();
        }

        const ToolResult update = host({"update"});
        EXPECT_EQ(update.exitCode, row.updateExit) << update.describe();
        if (!row.alphaState.isEmpty()) {
            const QMap<QString, QString> states = statesOf(update.json());
            EXPECT_EQ(states.value("alpha-model"), row.alphaState) << update.describe();
            EXPECT_EQ(states.value("tnn-runtime"), "current") << update.describe();
        }
        EXPECT_EQ(installedVersion("alpha-model"), row.alphaAfterUpdate);
        const QByteArray after = readFile(deployment().packageDir("alpha-model") + "/params.json");
        // Files and record must agree: the bytes differ exactly in the row that ends as updated,
        // and a failed update leaves the old file untouched.
        EXPECT_EQ(after != before, row.alphaState == "updated");

        if (row.updateExit == 0) {
            const ToolResult settled = host({"outdated"});
            EXPECT_EQ(settled.exitCode, 0) << settled.describe();
        }
    }
}

// A package folder replaced by a symbolic link (its record kept) is named
// by both commands, and left as it is.
TEST_F(UpdateCommandsTest, PackageFolderThatIsALinkIsReportedByUpdateAndRemove)
{
    publishSample();
    load({"alpha"});
    const QString folder = deployment().packageDir("alpha-model");
    const QString moved = dir() + "/elsewhere-alpha";
    // The files now lie outside the plug-in root, and following the link would change or delete
    // them there; the checks at the end look at the target for that reason.
    ASSERT_TRUE(QDir().rename(folder, moved));
    ASSERT_TRUE(QFile::link(moved, folder));

    const ToolResult update = host({"update"});
    EXPECT_EQ(update.exitCode, 1) << update.describe();
    EXPECT_EQ(statesOf(update.json()).value("alpha-model"), "failed") << update.describe();
    EXPECT_TRUE(update.outText().contains("symbolic link") || update.errText().contains("symbolic link"))
        << update.describe();

    const ToolResult removed = host({"remove", "alpha-model"});
    EXPECT_EQ(removed.exitCode, 1) << removed.describe();
    EXPECT_TRUE(removed.errText().contains("symbolic link")) << removed.describe();
    EXPECT_TRUE(removed.errText().contains(folder)) << removed.describe();

    EXPECT_TRUE(QFileInfo(folder).isSymLink());
    EXPECT_TRUE(QFileInfo(moved + "/params.json").isFile());
    EXPECT_EQ(installedVersion("alpha-model"), "1.0.11");
}

TEST_F(UpdateCommandsTest, LoadOfANewVersionSaysWhatItTookFromTheInstalledOneAndWhatItFetched)
{
    // 9 MiB of weights that stay the same across versions: chunks of their
    // own in a tar.zst, taken from the installed copy by the next version.
    QByteArray weights(9 << 20, '\0');
    // Random bytes do not compress, so the byte counts checked at the end reflect real chunk
    // sizes. fillRange() counts 32-bit words: 9437184 bytes are 2359296 of them.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(weights.data()), weights.size() / 4);
    writeFile(dir() + "/content/alpha-model/weights.bin", weights);
    const QString repo = publishSample(ovrarepo::ArchiveFormat::TarZst, 1 << 20);
    load({"alpha"});
    // republishAlpha() would pack a tar.gz with the default chunk size; reuse is tested here with
    // the same format and 1 MiB chunks as the first publication.
    writeFile(dir() + "/content/alpha-model/params.json", "{\"package\": \"alpha-model\", \"release\": 2}\n");
    QByteArray manifest = readFile(dir() + "/content/manifest.json");
    manifest.replace("\"alpha-model\": \"1.0.11\"", "\"alpha-model\": \"2.0.0\"");
    writeFile(dir() + "/content/manifest.json", manifest);
    ASSERT_TRUE(ovrarepo::RepositoryPublisher::pack(dir() + "/content", repo, signingKey(), ovrarepo::ArchiveFormat::TarZst, 1 << 20)
                    .result.ok());

    const ToolResult r = tool(QStringList{"load", "--json"} + hostOptions() + QStringList{"alpha"});
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(installedVersion("alpha-model"), "2.0.0");
    EXPECT_EQ(readFile(deployment().packageDir("alpha-model") + "/weights.bin"), weights);
    QJsonObject alpha;
    for (const QJsonValue& v : r.json().value("fetches").toArray()) {
        if (v.toObject().value("package").toString() == "alpha-model")
            alpha = v.toObject();
    }
    ASSERT_FALSE(alpha.isEmpty()) << r.describe();
    // Of the 9 MiB of weights at least 8388608 bytes must come from the installed copy, and fewer
    // than 2097152 bytes may be fetched. That leaves about one 1 MiB chunk of room where the
    // weights share a chunk with other data.
    EXPECT_GE(alpha.value("reusedBytes").toDouble(), double(8 << 20)) << r.describe();
    EXPECT_LT(alpha.value("fetchedBytes").toDouble(), double(2 << 20)) << r.describe();
}

TEST_F(UpdateCommandsTest, UpdateDryRunNamesWhatWouldChangeAndChangesNothing)
{
    publishSample();
    load({"alpha"});
    republishAlpha("2.0.0");
    const QByteArray before = readFile(deployment().packageDir("alpha-model") + "/params.json");

    const ToolResult r = host({"update", "--dry-run"});
    // A dry run exits with 0 although an update is waiting, unlike outdated, which exits with 1
    // for the same state.
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_TRUE(r.json().value("dryRun").toBool()) << r.describe();
    EXPECT_EQ(statesOf(r.json()).value("alpha-model"), "would-update") << r.describe();
    EXPECT_EQ(statesOf(r.json()).value("tnn-runtime"), "current") << r.describe();
    EXPECT_EQ(installedVersion("alpha-model"), "1.0.11");
    EXPECT_EQ(readFile(deployment().packageDir("alpha-model") + "/params.json"), before);

    const ToolResult text = tool({"update", "--dry-run", "--settings", deployment().settingsFile()});
    EXPECT_EQ(text.exitCode, 0) << text.describe();
    EXPECT_TRUE(text.outText().contains("alpha-model: would update 1.0.11 -> 2.0.0 (")) << text.describe();
    EXPECT_EQ(installedVersion("alpha-model"), "1.0.11");
}

TEST_F(UpdateCommandsTest, KeepInstalledPolicyLeavesLoadsAloneButUpdateAndMissingPackagesFetch)
{
    publishSample();
    deployment().setSetting("repository/updatePolicy", "keep-installed");
    load({"alpha"});
    republishAlpha("2.0.0");
    // Only the folder goes; the record under .ovra stays, so the next load has to notice the
    // missing files themselves.
    ASSERT_TRUE(QDir(deployment().packageDir("tnn-runtime")).removeRecursively());

    // The load keeps the installed alpha-model and fetches the missing runtime.
    load({"alpha"});
    EXPECT_EQ(installedVersion("alpha-model"), "1.0.11");
    EXPECT_TRUE(QFileInfo(deployment().packageDir("tnn-runtime")).isDir());

    const ToolResult outdated = host({"outdated"});
    EXPECT_EQ(outdated.exitCode, 1) << outdated.describe();
    // The extra parentheses keep the commas of the map type and its braces from splitting the
    // macro's arguments.
    EXPECT_EQ(outdatedOf(outdated.json()), (QMap<QString, QString>{{"alpha-model", "1.0.11 -> 2.0.0"}}));

    // By resource name: only that resource's packages.
    const ToolResult update = host({"update", "alpha"});
    ASSERT_EQ(update.exitCode, 0) << update.describe();
    EXPECT_EQ(statesOf(update.json()), (QMap<QString, QString>{{"alpha-model", "updated"}, {"tnn-runtime", "current"}}));
    EXPECT_EQ(installedVersion("alpha-model"), "2.0.0");

    const ToolResult unknown = host({"update", "no-such-resource"});
    EXPECT_EQ(unknown.exitCode, 1) << unknown.describe();
    EXPECT_TRUE(unknown.json().value("error").toString().contains("not in the catalogue")) << unknown.describe();
}

// An update that finds the installed copy kept (here: another process holds
// the package's lock) reports why, not a guess that the repository was out
// of reach; the row carries the outcome's category.
TEST_F(UpdateCommandsTest, UpdateKeepsTheRealReasonTheInstalledVersionStayed)
{
    publishSample();
    load({"alpha"});
    republishAlpha("1.0.99");
    deployment().setSetting(QStringLiteral("repository/lockTimeout"), 200);
    // The test process holds this lock until the end of the scope, so the tool, being another
    // process, cannot take it. The name must match the tool's own lock file, or the update would
    // go through.
    QLockFile lock(deployment().pluginRoot() + "/.ovra/locks/alpha-model.lock");
    ASSERT_TRUE(lock.tryLock(0));
    const ToolResult r = host({"update", "alpha"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(r.errText().contains("Another process has been installing alpha-model")) << r.describe();
    EXPECT_FALSE(r.errText().contains("could not be reached")) << r.describe();
    QJsonObject row;
    for (const QJsonValue& v : r.json().value("packages").toArray()) {
        if (v.toObject().value("package") == "alpha-model")
            row = v.toObject();
    }
    EXPECT_EQ(row.value("state").toString(), "failed") << r.describe();
    EXPECT_EQ(row.value("category").toString(), "served-installed") << r.describe();
    EXPECT_EQ(row.value("code").toInt(), static_cast<int>(ovrarepo::OutcomeCategory::LockTimeout)) << r.describe();
    EXPECT_EQ(installedVersion("alpha-model"), "1.0.11");
}

} // namespace
// The index query of "outdated" goes through the repository transport, so a
// repository that needs the settings' bearer token answers it.
TEST_F(UpdateCommandsTest, OutdatedSendsTheSettingsTokenToAPrivateRepository)
{
    publishSample();
    load({"alpha"});
    const QString token = QStringLiteral("t0ken-for-the-private-repository");
    const QString tokenFile = dir() + "/token";
    // nginx compares the header with the bare token, so the request passes only if the newline at
    // the end of the file is not sent with it.
    writeFile(tokenFile, token.toUtf8() + "\n");
    ASSERT_TRUE(QFile::setPermissions(tokenFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    ovratest::NginxServer nginx;
    ovratest::NginxServer::Options options;
    // The root is the fixture's folder, so /repo/ serves the files publishSample() wrote; the
    // extra location answers 401 unless the header holds exactly this token.
    options.root = dir();
    options.extraLocations =
        QStringLiteral("location /repo/ { if ($http_authorization != \"Bearer %1\") { return 401; } }").arg(token);
    ASSERT_TRUE(nginx.start(options)) << nginx.errorString().toStdString();
    pointAtRepository(nginx.url("/repo/"));
    deployment().setSetting(QStringLiteral("repository/tokenFile"), tokenFile);

    const ToolResult outdated = host({"outdated"});
    EXPECT_EQ(outdated.exitCode, 0) << outdated.describe();
    EXPECT_FALSE(outdated.outText().contains(token) || outdated.errText().contains(token)) << "the token must never be printed";
    QStringList statuses;
    // Exit code 0 alone would not show where the index came from; the server log proves that the
    // request reached nginx and was accepted.
    for (const ovratest::NginxServer::LoggedRequest& q : nginx.requests())
        statuses.append(q.uri + " " + QString::number(q.status));
    EXPECT_TRUE(statuses.contains("/repo/index.json 200")) << statuses.join(", ").toStdString();
}

} // namespace tooltest
