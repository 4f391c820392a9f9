// The commands people reach for first: "resources", "config", the ls and rm
// aliases, remove of several packages with --dry-run and --force, the total
// of "list", --dry-run of "verify --repair", "version --json", and one style
// of usage error with a suggestion. Each row: exit status, what standard
// output and standard error hold, and, with --json, that the output parses.
#include "ToolFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <functional>

namespace tooltest {
namespace {

class EverydayCommandsTest : public ToolFixture {
public:
    QStringList settings() { return {"--settings", deployment().settingsFile()}; }
    QStringList catalogue() { return settings() + QStringList{"--key-file", deployment().keyFile()}; }

    static QJsonObject resourceNamed(const QJsonObject& doc, const QString& name)
    {
        for (const QJsonValue& v : doc.value("resources").toArray()) {
            if (v.toObject().value("name").toString() == name)
                return v.toObject();
        }
        return {};
    }
    static QJsonObject settingNamed(const QJsonObject& doc, const QString& key)
    {
        for (const QJsonValue& v : doc.value("settings").toArray()) {
            if (v.toObject().value("key").toString() == key)
                return v.toObject();
        }
        return {};
    }
};

struct Row {
    const char* what;
    std::function<void(EverydayCommandsTest*)> setUp; // may be empty
    std::function<QStringList(EverydayCommandsTest*)> arguments;
    int exitCode;
    QStringList outHas;  // fragments of standard output
    QStringList errHas;  // fragments of standard error
    QStringList outLacks;
    std::function<void(EverydayCommandsTest*, const QJsonObject&)> checkJson; // --json rows: the document
};

TEST_F(EverydayCommandsTest, EachCommandAnswersGoodAndBadInputAsDocumented)
{
    const auto sample = [](EverydayCommandsTest* t) { t->installSample(); };
    const std::vector<Row> rows = {
        {"resources lists every resource with engine, packages and state", sample,
         [](EverydayCommandsTest* t) { return QStringList{"resources"} + t->catalogue(); }, 0,
         {"alpha (x86): tnn, available\n  alpha-model", "beta (x86): ncnn, available", "4 resources, "},
         {},
         {},
         nullptr},
        {"resources --json gives the entry for the architecture asked for", sample,
         [](EverydayCommandsTest* t) { return QStringList{"resources", "--json", "--arch", "arm64"} + t->catalogue(); }, 0,
         {},
         {},
         {},
         [](EverydayCommandsTest*, const QJsonObject& doc) {
             EXPECT_EQ(doc.value("architecture").toString(), "arm64");
             const QJsonObject alpha = resourceNamed(doc, "alpha");
             EXPECT_EQ(alpha.value("engine").toString(), "tnn");
             EXPECT_EQ(alpha.value("packages").toArray().at(0).toObject().value("package").toString(),
                       "alpha-model-arm64");
             EXPECT_EQ(doc.value("resources").toArray().size(), 4);
         }},
        {"resources says why a resource is not available", [](EverydayCommandsTest* t) {
             t->installSample();
             ASSERT_TRUE(QDir(t->deployment().packageDir("beta-model")).removeRecursively());
         },
         [](EverydayCommandsTest* t) { return QStringList{"resources", "--json"} + t->catalogue(); }, 0,
         {},
         {},
         {},
         [](EverydayCommandsTest*, const QJsonObject& doc) {
             const QJsonObject beta = resourceNamed(doc, "beta");
             EXPECT_FALSE(beta.value("available").toBool());
             EXPECT_EQ(beta.value("reason").toObject().value("code").toString(), "package-missing");
             EXPECT_FALSE(beta.value("packages").toArray().at(0).toObject().value("installed").toBool());
             EXPECT_TRUE(resourceNamed(doc, "alpha").value("available").toBool());
             EXPECT_GT(resourceNamed(doc, "alpha").value("installedBytes").toDouble(), 0);
         }},
        {"resources --names and --arches print words only", sample,
         [](EverydayCommandsTest* t) { return QStringList{"resources", "--names"} + t->catalogue(); }, 0,
         {"alpha\nbeta\nlonely\nvision\n"},
         {},
         {"available"},
         nullptr},
        {"resources --arches", sample,
         [](EverydayCommandsTest* t) { return QStringList{"resources", "--arches"} + t->catalogue(); }, 0,
         {"arm64\n", "x86\n"},
         {},
         {"default"},
         nullptr},
        {"resources without a catalogue fails and says why", nullptr,
         [](EverydayCommandsTest* t) { return QStringList{"resources"} + t->catalogue(); }, 1,
         {},
         {"ovramodel resources: cannot read the catalogue: the configuration package zwebaideployjson is not installed"},
         {},
         nullptr},
        {"resources --json without a catalogue still prints a document", nullptr,
         [](EverydayCommandsTest* t) { return QStringList{"resources", "--json"} + t->catalogue(); }, 1,
         {},
         {"cannot read the catalogue"},
         {},
         [](EverydayCommandsTest*, const QJsonObject& doc) {
             EXPECT_TRUE(doc.value("error").toString().contains("not installed"));
         }},
        {"resources --arch= is bad usage", sample,
         [](EverydayCommandsTest* t) { return QStringList{"resources", "--arch="} + t->catalogue(); }, 2,
         {},
         {"--arch needs a non-empty key", "try 'ovramodel resources --help'"},
         {},
         nullptr},
        {"resources takes no argument", sample,
         [](EverydayCommandsTest* t) { return QStringList{"resources", "alpha"} + t->catalogue(); }, 2,
         {},
         {"unexpected argument 'alpha'"},
         {},
         nullptr},
        {"ls is list, and list ends with the total", sample,
         [](EverydayCommandsTest* t) { return QStringList{"ls"} + t->settings(); }, 0,
         {"alpha-model", "\ntotal: 673 KiB in 8 packages\nplug-in root: "},
         {},
         {},
         nullptr},
        {"list --json has the total of its sizes", sample,
         [](EverydayCommandsTest* t) { return QStringList{"list", "--json"} + t->settings(); }, 0,
         {},
         {},
         {},
         [](EverydayCommandsTest*, const QJsonObject& doc) {
             double sum = 0;
             for (const QJsonValue& p : doc.value("packages").toArray())
                 sum += p.toObject().value("sizeBytes").toDouble();
             EXPECT_GT(sum, 0);
             EXPECT_EQ(doc.value("totalBytes").toDouble(), sum);
         }},
        {"rm removes several packages at once", sample,
         [](EverydayCommandsTest* t) { return QStringList{"rm", "beta-model", "vision-ov"} + t->settings(); }, 0,
         {"removed beta-model (", "removed vision-ov (", "freed "},
         {},
         {},
         nullptr},
        {"remove --dry-run removes nothing", sample,
         [](EverydayCommandsTest* t) { return QStringList{"remove", "--dry-run", "--json", "beta-model"} + t->settings(); }, 0,
         {},
         {},
         {},
         [](EverydayCommandsTest* t, const QJsonObject& doc) {
             EXPECT_TRUE(doc.value("dryRun").toBool());
             EXPECT_FALSE(doc.value("removed").toBool());
             EXPECT_GT(doc.value("freedBytes").toDouble(), 0);
             EXPECT_TRUE(QFileInfo(t->deployment().packageDir("beta-model")).isDir());
         }},
        {"remove goes on past a package that is not installed, and says so", sample,
         [](EverydayCommandsTest* t) { return QStringList{"remove", "no-such", "beta-model"} + t->settings(); }, 1,
         {"removed beta-model ("},
         {"ovramodel remove: no-such"},
         {},
         nullptr},
        {"remove of the configuration package needs --force, and then nothing goes", sample,
         [](EverydayCommandsTest* t) { return QStringList{"remove", "beta-model", "zwebaideployjson"} + t->settings(); }, 1,
         {},
         {"zwebaideployjson is the configuration package", "give --force", "nothing was removed"},
         {},
         nullptr},
        {"remove --force takes the configuration package", sample,
         [](EverydayCommandsTest* t) { return QStringList{"remove", "--force", "--json", "zwebaideployjson"} + t->settings(); },
         0,
         {},
         {},
         {},
         [](EverydayCommandsTest* t, const QJsonObject& doc) {
             EXPECT_TRUE(doc.value("removed").toBool());
             EXPECT_EQ(doc.value("package").toString(), "zwebaideployjson");
             EXPECT_FALSE(QFileInfo::exists(t->deployment().packageDir("zwebaideployjson")));
         }},
        {"verify --dry-run without --repair is bad usage", sample,
         [](EverydayCommandsTest* t) { return QStringList{"verify", "--dry-run"} + t->settings(); }, 2,
         {},
         {"--dry-run goes with --repair"},
         {},
         nullptr},
        {"version --json", nullptr, [](EverydayCommandsTest*) { return QStringList{"version", "--json"}; }, 0,
         {},
         {},
         {},
         [](EverydayCommandsTest*, const QJsonObject& doc) {
             EXPECT_EQ(doc.value("program").toString(), "ovramodel");
             EXPECT_EQ(doc.value("version").toString(), OVRA_PROJECT_VERSION);
         }},
        {"--version --json says the same", nullptr, [](EverydayCommandsTest*) { return QStringList{"--version", "--json"}; },
         0,
         {},
         {},
         {},
         [](EverydayCommandsTest*, const QJsonObject& doc) {
             EXPECT_EQ(doc.value("version").toString(), OVRA_PROJECT_VERSION);
         }},
        {"version takes --json only", nullptr, [](EverydayCommandsTest*) { return QStringList{"version", "--jsn"}; }, 2,
         {},
         {"ovramodel: unknown option '--jsn' (did you mean '--json'?)"},
         {},
         nullptr},
        {"a mistyped option is answered with the nearest one", nullptr,
         [](EverydayCommandsTest*) { return QStringList{"list", "--setings", "x.ini"}; }, 2,
         {},
         {"ovramodel list: unknown option '--setings' (did you mean '--settings'?)", "try 'ovramodel list --help'"},
         {},
         nullptr},
        {"an option far from any is answered without a guess", nullptr,
         [](EverydayCommandsTest*) { return QStringList{"list", "--frobnicate"}; }, 2,
         {},
         {"ovramodel list: unknown option '--frobnicate'\n"},
         {},
         nullptr},
        {"a mistyped command is answered with the nearest one", nullptr,
         [](EverydayCommandsTest*) { return QStringList{"lsit"}; }, 2,
         {},
         {"ovramodel: unknown command 'lsit' (did you mean 'list'?)"},
         {},
         nullptr},
        {"a mistyped group command too", nullptr, [](EverydayCommandsTest*) { return QStringList{"catalog", "lnit"}; }, 2,
         {},
         {"unknown command 'catalog lnit' (did you mean 'lint'?)"},
         {},
         nullptr},
        {"an option before the command", nullptr, [](EverydayCommandsTest*) { return QStringList{"--json", "list"}; }, 2,
         {},
         {"ovramodel: unknown option '--json' before the command (options follow the command)"},
         {},
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        resetDeployment();
        if (row.setUp)
            row.setUp(this);
        const QStringList arguments = row.arguments(this);
        const ToolResult r = tool(arguments);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.describe();
        for (const QString& f : row.outHas)
            EXPECT_TRUE(r.outText().contains(f)) << f.toStdString() << "\n" << r.describe();
        for (const QString& f : row.outLacks)
            EXPECT_FALSE(r.outText().contains(f)) << f.toStdString() << "\n" << r.describe();
        for (const QString& f : row.errHas)
            EXPECT_TRUE(r.errText().contains(f)) << f.toStdString() << "\n" << r.describe();
        if (row.exitCode == 2) {
            EXPECT_TRUE(r.out.isEmpty()) << r.describe();
        }
        if (row.checkJson) {
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(r.out, &error);
            ASSERT_EQ(error.error, QJsonParseError::NoError) << r.describe();
            ASSERT_TRUE(doc.isObject()) << r.describe();
            row.checkJson(this, doc.object());
        }
    }
}

TEST_F(EverydayCommandsTest, ConfigNamesTheLineOrVariableOfEachSettingAndNoSecret)
{
    installSample();
    const QString settingsFile = deployment().settingsFile();
    deployment().setSetting("repository/indexMaxAge", 300);
    deployment().setSetting("repository/proxy", "http://someone:s3cret-word@127.0.0.1:9");
    // The line each key is on, as the file now reads.
    const QList<QByteArray> lines = readFile(settingsFile).split('\n');
    const auto lineOf = [&lines](const QByteArray& key) {
        for (int i = 0; i < lines.size(); ++i) {
            if (lines.at(i).startsWith(key + "="))
                return i + 1;
        }
        return 0;
    };
    ASSERT_GT(lineOf("indexMaxAge"), 0);
    ASSERT_GT(lineOf("root"), 0);

    runner().setEnv("https_proxy", "http://env-user:env-pass@127.0.0.1:8");
    const ToolResult r = tool(QStringList{"config", "--json"} + catalogue());
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_FALSE(r.outText().contains("s3cret")) << r.describe();
    EXPECT_FALSE(r.errText().contains("s3cret")) << r.describe();
    EXPECT_FALSE(r.outText().contains("env-pass")) << r.describe();
    const QJsonObject doc = r.json();

    struct Expect {
        const char* key;
        const char* source;
        QString where;
        QString value; // empty: not compared
    };
    const std::vector<Expect> expected = {
        {"settings file", "option", "--settings", settingsFile},
        {"catalogue key file", "option", "--key-file", deployment().keyFile()},
        {"plugins/root", "file", QString("%1:%2").arg(settingsFile).arg(lineOf("root")), deployment().pluginRoot()},
        {"repository/indexMaxAge", "file", QString("%1:%2").arg(settingsFile).arg(lineOf("indexMaxAge")), "300"},
        {"repository/connectTimeout", "default", QString(), "10000"},
        {"repository/updatePolicy", "default", QString(), "latest"},
        {"repository/proxy", "file", QString("%1:%2").arg(settingsFile).arg(lineOf("proxy")), QString()},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.key);
        const QJsonObject s = settingNamed(doc, e.key);
        ASSERT_FALSE(s.isEmpty()) << r.describe();
        EXPECT_EQ(s.value("source").toString(), e.source);
        EXPECT_EQ(s.value("where").toString(), e.where);
        if (!e.value.isEmpty()) {
            EXPECT_EQ(s.value("value").toString(), e.value);
        }
    }
    EXPECT_TRUE(settingNamed(doc, "repository/proxy").value("secret").toBool());
    EXPECT_TRUE(settingNamed(doc, "repository/proxy").value("value").toString().startsWith("set"));

    // From the environment when no option names the file; the proxy of the
    // environment shown as set when the settings name none.
    deployment().setSetting("repository/proxy", QString());
    runner().setEnv("OVRA_SETTINGS", settingsFile);
    const ToolResult plain = tool({"config"});
    ASSERT_EQ(plain.exitCode, 0) << plain.describe();
    EXPECT_TRUE(plain.outText().contains("[environment: OVRA_SETTINGS]")) << plain.describe();
    EXPECT_TRUE(plain.outText().contains("environment/https_proxy")) << plain.describe();
    EXPECT_FALSE(plain.outText().contains("env-pass")) << plain.describe();
}

TEST_F(EverydayCommandsTest, ConfigShowsEveryRepositoryKeyTheGuideDocuments)
{
    // The keys of the guide's host settings table: "| `key` | meaning | default |".
    const QString guide = QString::fromUtf8(readFile(OVRA_REPOSITORY_GUIDE));
    const int section = guide.indexOf("\n## Host settings\n");
    ASSERT_GE(section, 0);
    const int end = guide.indexOf("\n## ", section + 1);
    QStringList keys;
    const QRegularExpression row(QStringLiteral("^\\| `([A-Za-z]+)` \\|"), QRegularExpression::MultilineOption);
    for (auto it = row.globalMatch(guide.mid(section, end < 0 ? -1 : end - section)); it.hasNext();)
        keys.append(it.next().captured(1));
    ASSERT_GE(keys.size(), 15) << "the guide's table was not found";

    const ToolResult r = tool(QStringList{"config", "--json"} + settings());
    ASSERT_EQ(r.exitCode, 0) << r.describe();
    for (const QString& key : keys) {
        SCOPED_TRACE(key.toStdString());
        const QJsonObject s = settingNamed(r.json(), "repository/" + key);
        EXPECT_EQ(s.value("source").toString(), "default") << r.describe();
        EXPECT_FALSE(s.value("value").toString().isEmpty());
    }
}

TEST_F(EverydayCommandsTest, VerifyRepairDryRunNamesTheDamageAndLeavesItAsItIs)
{
    publishSample();
    const ToolResult loaded = tool(QStringList{"load", "--json"} + hostOptions() + QStringList{"alpha"});
    ASSERT_EQ(loaded.exitCode, 0) << loaded.describe();
    const QString damaged = deployment().packageDir("alpha-model") + "/params.json";
    ASSERT_TRUE(QFileInfo::exists(damaged));
    writeFile(damaged, "changed by hand\n");

    const ToolResult r = tool(QStringList{"verify", "--repair", "--dry-run", "--json", "alpha-model"} + settings());
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    const QJsonObject row = r.json().value("packages").toArray().at(0).toObject();
    EXPECT_EQ(row.value("state").toString(), "modified") << r.describe();
    EXPECT_TRUE(row.value("repair").toObject().value("wouldRepair").toBool()) << r.describe();
    EXPECT_EQ(readFile(damaged), QByteArray("changed by hand\n"));

    const ToolResult repaired = tool(QStringList{"verify", "--repair", "--json", "alpha-model"} + settings());
    EXPECT_EQ(repaired.exitCode, 0) << repaired.describe();
    EXPECT_NE(readFile(damaged), QByteArray("changed by hand\n"));
}

} // namespace
} // namespace tooltest
