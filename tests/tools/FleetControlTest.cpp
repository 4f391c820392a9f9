// The tool and the component under fleet control: loads, updates and bundle
// exports deferred by a metered network or a low battery (a private system
// bus with python3-dbusmock's NetworkManager and UPower) unless --force, and
// staged releases shown by "repo verify" and "outdated".
#include "NginxServer.h"
#include "PrivateSystemBus.h"
#include "ToolFixture.h"

#include "publisher/RepositoryPublisher.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <functional>

namespace tooltest {
namespace {

// Runs the tool as a separate process against a repository served by nginx, with power and network
// state coming from mock services on a private bus. A test calls serveSample first, then startBus,
// and only then conditions, which sets properties on the running mocks. What was downloaded is
// judged from nginx's request log, not from the tool's own account. An ASSERT inside a void helper
// leaves that helper alone: the calling test goes on with the failure recorded.
class FleetControlTest : public ToolFixture {
public: // the table rows' steps call them
    // The sample published and served by nginx; the deployment names it.
    void serveSample()
    {
        const QString repo = publishSample();
        ovratest::NginxServer::Options o;
        o.root = repo;
        ASSERT_TRUE(nginx_.start(o)) << nginx_.errorString().toStdString();
        pointAtRepository(nginx_.url("/"));
    }
    void startBus()
    {
        // The bus has to run before the two mock services can join it. Its address goes to the
        // tool through the standard D-Bus variable, so the tool reads these mocks and not the real
        // machine's state.
        ASSERT_TRUE(bus_.start()) << bus_.errorString().toStdString();
        ASSERT_TRUE(bus_.startNetworkManager()) << bus_.errorString().toStdString();
        ASSERT_TRUE(bus_.startUPower()) << bus_.errorString().toStdString();
        runner().setEnv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address());
    }
    void conditions(uint metered, bool onBattery, double percent)
    {
        // The number is NetworkManager's own Metered value: 0 unknown, 1 yes, 2 no, 3 guessed yes,
        // 4 guessed no.
        ASSERT_TRUE(bus_.setMetered(metered)) << bus_.errorString().toStdString();
        ASSERT_TRUE(bus_.setBattery(onBattery, percent)) << bus_.errorString().toStdString();
    }
    // Archives asked of nginx since the last call.
    QStringList archivesAsked()
    {
        QStringList out;
        const auto all = nginx_.requests();
        // seen_ is the length of the log at the previous call, so with 5 requests seen and 8
        // logged only entries 5 to 7 are looked at. Requests for the index or its signature move
        // the position but are not returned, since a deferred run may still read those.
        for (int i = seen_; i < all.size(); ++i) {
            if (all[i].uri.endsWith(".tar.gz"))
                out.append(all[i].uri);
        }
        seen_ = all.size();
        return out;
    }
    ToolResult load(const QStringList& extra = {})
    {
        return tool(QStringList{"load", "--json"} + extra + hostOptions() + QStringList{"alpha"});
    }
    QString installedVersion(const QString& package)
    {
        // Reads the record of the installed package straight from disk. An absent file, unreadable
        // JSON or a missing version all give an empty string, which the tests take as "not
        // installed".
        QFile f(deployment().pluginRoot() + "/.ovra/records/" + package + ".json");
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        return QJsonDocument::fromJson(f.readAll()).object().value("version").toString();
    }
    // alpha-model published again under `version`, with `stage` when given.
    void republishAlpha(const QString& version, const QString& stage = QString())
    {
        const QString content = dir() + "/content";
        // The payload changes with the version, so the new release differs in content and not just
        // in number.
        writeFile(content + "/alpha-model/params.json", "{\"release\": \"" + version.toUtf8() + "\"}\n");
        QByteArray manifest = readFile(content + "/manifest.json");
        // The searched text is 16 characters long, so at + 16 is the first character of the
        // version and end is its closing quote. For "1.0.11" the length end - at - 16 is 6, and
        // those six characters give way to the new version. The manifest must keep exactly this
        // spacing after the colon, or the search finds nothing to replace.
        const int at = manifest.indexOf("\"alpha-model\": \"");
        const int end = manifest.indexOf('"', at + 16);
        manifest.replace(at + 16, end - at - 16, version.toUtf8());
        writeFile(content + "/manifest.json", manifest);
        // Packs into the folder nginx already serves, so the next tool run sees the release
        // without a restart.
        QStringList args{"repo", "pack", content, "--out", dir() + "/repo", "--key", signingKey(), "--json"};
        if (!stage.isEmpty())
            args += QStringList{"--stage", stage};
        const ToolResult r = tool(args);
        ASSERT_EQ(r.exitCode, 0) << r.describe();
    }

    ovratest::NginxServer nginx_;
    ovratest::PrivateSystemBus bus_;
    // Number of logged requests already reported by archivesAsked; it only makes sense for the one
    // nginx_ of this fixture.
    int seen_ = 0;
};

} // namespace

TEST_F(FleetControlTest, LoadIsDeferredWithItsReasonBeforeAnyArchiveUnlessForced)
{
    serveSample();
    startBus();
    struct Row {
        const char* what;
        uint metered;
        bool onBattery;
        double percent;
        bool force;
        bool loaded;
        const char* reason;
    };
    // Values 1 and 3 defer, 0, 2 and 4 do not. Charge matters only on battery: 12% there is below
    // the 20% limit, while 5% on mains still loads. The forced row has both obstacles at once, so
    // --force must lift each of them. The reason is read for deferred rows alone.
    const std::vector<Row> rows = {
        {"metered", 1, false, 100, false, false, "deferred: the network is metered"},
        {"guess metered", 3, false, 100, false, false, "deferred: the network is metered"},
        {"on battery at 12%", 2, true, 12, false, false, "deferred: on battery at 12%, below 20%"},
        {"metered and low, --force", 1, true, 12, true, true, ""},
        {"not metered, on battery at 80%", 4, true, 80, false, true, ""},
        {"unknown network, on mains at 5%", 0, false, 5, false, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A machine with nothing installed: each row downloads from scratch.
        QDir(deployment().pluginRoot()).removeRecursively();
        // The removal above takes the root folder itself away, so it is made again before the tool
        // runs.
        QDir().mkpath(deployment().pluginRoot());
        conditions(row.metered, row.onBattery, row.percent);
        (void)archivesAsked();
        const ToolResult r = load(row.force ? QStringList{"--force"} : QStringList{});
        // The log was drained just before the load, so this list holds the requests of this row
        // only.
        const QStringList asked = archivesAsked();
        EXPECT_EQ(r.exitCode, row.loaded ? 0 : 1) << r.describe();
        const QJsonObject doc = r.json();
        // An empty resources array yields an empty object here, not a crash; the checks of
        // category and error text below would then fail for a deferred row.
        const QJsonObject answer = doc.value("resources").toArray().at(0).toObject();
        EXPECT_EQ(answer.value("success").toBool(), row.loaded) << r.describe();
        if (row.loaded) {
            EXPECT_FALSE(asked.isEmpty());
            EXPECT_FALSE(installedVersion("alpha-model").isEmpty());
        } else {
            EXPECT_EQ(asked, QStringList()) << "no archive byte was asked for";
            // One deferred fetch is enough, because the list may hold several fetches.
            bool deferred = false;
            for (const QJsonValue& f : doc.value("fetches").toArray())
                deferred = deferred || f.toObject().value("category").toString() == "deferred";
            EXPECT_TRUE(deferred) << "no fetch has the deferred outcome: " << r.describe();
            // The same through the component's reasons interface and in the journal.
            EXPECT_EQ(answer.value("outcome").toObject().value("category").toString(), "deferred") << r.describe();
            const ToolResult history = tool({"history", "--json", "--settings", deployment().settingsFile()});
            ASSERT_EQ(history.exitCode, 0) << history.describe();
            const QJsonArray events = history.json().value("events").toArray();
            ASSERT_FALSE(events.isEmpty()) << history.describe();
            // The journal can hold more than one event, so the last one is compared.
            EXPECT_EQ(events.last().toObject().value("category").toString(), "deferred") << history.describe();
            EXPECT_TRUE(answer.value("error").toString().contains(row.reason)) << r.describe();
            EXPECT_TRUE(r.errText().contains(row.reason)) << r.describe();
        }
    }
}

TEST_F(FleetControlTest, UpdateAndBundleExportWaitForTheNetworkUnlessForced)
{
    serveSample();
    startBus();
    // The first load needs open conditions to install 1.0.11; the network turns metered only after
    // 2.0 is published. Draining the log after that keeps the first load's archives out of the
    // update's count.
    conditions(2, false, 100);
    ASSERT_EQ(load().exitCode, 0);
    republishAlpha("2.0");
    conditions(1, false, 100);
    (void)archivesAsked();

    ToolResult r = tool({"update", "--json", "--settings", deployment().settingsFile(), "--key-file", deployment().keyFile(), "alpha"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(r.outText().contains("deferred: the network is metered") || r.errText().contains("deferred: the network is metered"))
        << r.describe();
    EXPECT_EQ(archivesAsked(), QStringList());
    // A deferred update must leave the old version in place, not a removed or half-replaced
    // package.
    EXPECT_EQ(installedVersion("alpha-model"), QString("1.0.11"));

    // The network is still metered here, so --force alone accounts for the different result.
    r = tool({"update", "--json", "--force", "--settings", deployment().settingsFile(), "--key-file", deployment().keyFile(), "alpha"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_FALSE(archivesAsked().isEmpty());
    EXPECT_EQ(installedVersion("alpha-model"), QString("2.0"));

    const QString file = dir() + "/out.bundle";
    // Both exports share these arguments, which leaves --force as their one difference.
    const QStringList exportArgs{"bundle", "export", "--json", "--settings", deployment().settingsFile(), "--key-file",
                                 deployment().keyFile(), "-o", file, "alpha"};
    r = tool(exportArgs);
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    // Export reports its error at the top of the document, whereas load reports one for each
    // resource.
    EXPECT_TRUE(r.json().value("error").toString().contains("deferred: the network is metered")) << r.describe();
    EXPECT_EQ(archivesAsked(), QStringList());
    EXPECT_FALSE(QFile::exists(file));
    r = tool(exportArgs + QStringList{"--force"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    // Archives are requested even though alpha-model 2.0 is installed by now, so having the
    // package installed does not spare the export its downloads.
    EXPECT_FALSE(archivesAsked().isEmpty());
    EXPECT_TRUE(QFile::exists(file));
}

TEST_F(FleetControlTest, VerifyAndOutdatedShowTheStagedReleaseAndWhetherThisMachineTakesIt)
{
    serveSample();
    ASSERT_EQ(load().exitCode, 0);
    struct Row {
        const char* what;
        const char* stage;
        const char* channel; // [repository] rolloutChannel, "" for none
        bool thisMachine;
        const char* available;
    };
    // The stage is a share from 0 to 1. With no channel, a share of 1 takes in this machine;
    // "stable" keeps it out even then. "all" joins at any share above zero, as 0.000001 shows, but
    // a share of 0 halts the release for testers too.
    const std::vector<Row> rows = {
        {"the whole fleet", "alpha-model=1", "", true, "2.0"},
        {"the whole fleet, opted out", "alpha-model=1", "stable", false, ""},
        {"halted, a tester", "alpha-model=0", "all", false, ""},
        {"a millionth, a tester", "alpha-model=0.000001", "all", true, "2.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The setting stays in the deployment between rows, so each row writes it, the empty one
        // included.
        deployment().setSetting("repository/rolloutChannel", row.channel);
        republishAlpha("2.0", row.stage);
        ToolResult r = tool({"repo", "verify", dir() + "/repo", "--settings", deployment().settingsFile()});
        ASSERT_EQ(r.exitCode, 0) << r.describe();
        // The share is shown as a percentage: 0.000001 times 100 is 0.0001%. The salt is package
        // name and version, so it is the same in all rows.
        EXPECT_TRUE(r.outText().contains(QString("staged 2.0 for %1 of the machines (salt alpha-model-2.0)")
                                             .arg(row.stage == QString("alpha-model=1") ? "100%" : row.stage == QString("alpha-model=0") ? "0%" : "0.0001%")))
            << r.describe();
        EXPECT_TRUE(r.outText().contains(row.thisMachine ? "this machine: in" : "this machine: out")) << r.describe();

        r = tool({"outdated", "--json", "--settings", deployment().settingsFile()});
        // Stays empty when the package is not listed, which is what a machine outside the stage
        // should see.
        QString available;
        for (const QJsonValue& v : r.json().value("packages").toArray()) {
            if (v.toObject().value("package") == "alpha-model")
                available = v.toObject().value("available").toString();
        }
        const QJsonArray staged = r.json().value("staged").toArray();
        // The staged list names the release whether or not this machine takes it; only thisMachine
        // and the available version differ.
        ASSERT_EQ(staged.size(), 1) << r.describe();
        EXPECT_EQ(staged.at(0).toObject().value("package").toString(), QString("alpha-model"));
        EXPECT_EQ(staged.at(0).toObject().value("version").toString(), QString("2.0"));
        EXPECT_EQ(staged.at(0).toObject().value("thisMachine").toBool(), row.thisMachine) << r.describe();
        EXPECT_EQ(available, QString(row.available)) << r.describe();
        // "outdated" exits with 1 when an update is available to this machine, so 1 is not a
        // failure here.
        EXPECT_EQ(r.exitCode, QString(row.available).isEmpty() ? 0 : 1) << r.describe();
    }

    // --stage needs a main version to keep.
    const ToolResult bad = tool({"repo", "pack", dir() + "/content", "--out", dir() + "/fresh-repo", "--key", signingKey(), "--stage",
                                 "alpha-model=0.5"});
    EXPECT_EQ(bad.exitCode, 1) << bad.describe();
    EXPECT_TRUE(bad.errText().contains("lists no version of it")) << bad.describe();
    // A share of 2 would be twice the fleet. The expected exit code is 2, against 1 for the
    // refused pack above.
    const ToolResult usage = tool({"repo", "pack", dir() + "/content", "--out", dir() + "/repo", "--stage", "alpha-model=2"});
    EXPECT_EQ(usage.exitCode, 2) << usage.describe();
}

} // namespace tooltest
