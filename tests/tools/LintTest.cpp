// "catalog lint": its rule explanations agree with the component's loader
// (ResourceCatalog::ParseCatalog) on a table of documents, and the command
// reports them, decrypts, and checks a repository's index.
#include "CatalogRules.h"
#include "LintCommand.h"
#include "ToolFixture.h"

#include "catalog/ResourceCatalog.h"

#include <QJsonArray>
#include <QMap>

#include <json/value.h>

#include <set>

namespace tooltest {
namespace {

// name -> the rule that skips it, "" for stored
using Rules = std::map<std::string, std::string>;

// Every rule of the loader, each by one resource (x86).
const char kBroken[] = R"({
  /* one resource per rule */
  "num": 3,
  "str": "alpha",
  "no-windows": {"linux": {"x86": {"engine": "tnn", "runtimeconfig": "r", "resource": ["p"]}}},
  "windows-null": {"windows": null},
  "windows-array": {"windows": [{"x86": {}}]},
  "entry-null": {"windows": {"x86": null}},
  "entry-array": {"windows": {"x86": ["p"]}},
  "arm-only": {"windows": {"arm64": {"engine": "tnn", "runtimeconfig": "r", "resource": ["p"]}}},
  "default-only": {"windows": {"default": {"engine": "tnn", "runtimeconfig": "r", "resource": ["p"]}}},
  "no-engine": {"windows": {"x86": {"runtimeconfig": "r", "resource": ["p"]}}},
  "engine-number": {"windows": {"x86": {"engine": 7, "runtimeconfig": "r", "resource": ["p"]}}},
  "engine-null": {"windows": {"x86": {"engine": null, "runtimeconfig": "r", "resource": ["p"]}}},
  "no-rc": {"windows": {"x86": {"engine": "tnn", "resource": ["p"]}}},
  "rc-null": {"windows": {"x86": {"engine": 7, "runtimeconfig": null, "resource": ["p"]}}},
  "rc-number": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": 1, "resource": ["p"]}}},
  "no-resource": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r"}}},
  "resource-null": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r", "resource": null}}},
  "resource-object": {"windows": {"x86": {"engine": 5, "runtimeconfig": "r", "resource": {"p": 1}}}},
  "resource-string": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r", "resource": "p"}}},
  "resource-empty": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r", "resource": []}}},
  "resource-first-number": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r", "resource": [1, "p"]}}},
  "cut-short": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r", "resource": ["p", null, "q"]}}},
  "odd-engine": {"windows": {"x86": {"engine": "", "runtimeconfig": "", "resource": ["p"], "extra": [1]}}},
  "default-bad": {"windows": {"x86": {"engine": "openvino", "runtimeconfig": "r", "resource": ["p"]},
                              "default": {"engine": "tnn", "runtimeconfig": "r"}}},
  "default-good": {"windows": {"x86": {"engine": "openvino", "runtimeconfig": "r", "resource": ["p"]},
                               "default": {"engine": "tflite", "runtimeconfig": "d", "resource": ["d1", "d2"]}}},
  "": {"windows": {"x86": {"engine": "ncnn", "runtimeconfig": "r", "resource": ["p"]}}},
  "gr\u00fc\u00dfe": {"windows": {"x86": {"engine": "ncnn", "runtimeconfig": "r", "resource": ["p"]}}, "unknown": 1}
})";

const Rules kBrokenRules = {
    {"num", "not-an-object"},
    {"str", "not-an-object"},
    {"no-windows", "no-platform"},
    {"windows-null", "platform-not-an-object"},
    {"windows-array", "platform-not-an-object"},
    {"entry-null", "entry-not-an-object"},
    {"entry-array", "entry-not-an-object"},
    {"arm-only", "no-architecture-entry"},
    {"default-only", "no-architecture-entry"},
    {"no-engine", "engine-missing"},
    {"engine-number", "engine-not-a-string"},
    {"engine-null", "engine-not-a-string"},
    {"no-rc", "runtimeconfig-missing"},
    {"rc-null", "runtimeconfig-null"}, // presence is checked before types
    {"rc-number", "runtimeconfig-not-a-string"},
    {"no-resource", "resource-missing"},
    {"resource-null", "resource-null"},
    {"resource-object", "resource-not-an-array"},
    {"resource-string", "resource-not-an-array"},
    {"resource-empty", "resource-empty"},
    {"resource-first-number", "resource-first-not-a-string"},
    {"cut-short", ""},
    {"odd-engine", ""},
    {"default-bad", ""},
    {"default-good", ""},
    {"", ""},
    {"gr\xc3\xbc\xc3\x9f" "e", ""},
};

Rules rulesOf(const std::vector<CatalogRules::ResourceVerdict>& verdicts)
{
    Rules out;
    for (const CatalogRules::ResourceVerdict& v : verdicts)
        out[v.name] = v.stored ? std::string() : v.rule.toStdString();
    return out;
}

class LintTest : public ToolFixture {};

TEST(CatalogRulesTest, RulesAgreeWithTheComponentsLoaderOnEveryDocument)
{
    struct Row {
        const char* label;
        std::string document;
        std::string architecture;
        Rules expected; // empty: check only the agreement
    };
    const std::vector<Row> rows = {
        {"sample, x86", ToolFixture::sampleCatalog(), "x86", {{"alpha", ""}, {"beta", ""}, {"vision", ""}, {"lonely", ""}}},
        {"sample, arm64", ToolFixture::sampleCatalog(), "arm64",
         {{"alpha", ""}, {"beta", "no-architecture-entry"}, {"vision", "no-architecture-entry"},
          {"lonely", "no-architecture-entry"}}},
        {"sample, \"default\" as the architecture", ToolFixture::sampleCatalog(), "default",
         {{"alpha", "no-architecture-entry"}, {"beta", "no-architecture-entry"}, {"vision", ""},
          {"lonely", "no-architecture-entry"}}},
        {"every rule, x86", kBroken, "x86", kBrokenRules},
        {"every rule, arm64", kBroken, "arm64", {}},
        {"every rule, an architecture nobody names", kBroken, "riscv", {}},
        {"empty object", "{}", "x86", {}},
        {"comments", "// head\n{\"a\": /* x */ {\"windows\": {\"x86\": {\"engine\": \"tnn\", \"runtimeconfig\": \"a\", "
                     "\"resource\": [\"p\"]}}}}",
         "x86", {{"a", ""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Json::Value root;
        QString error;
        ASSERT_TRUE(CatalogRules::parseDocument(row.document, &root, &error)) << error.toStdString();
        const std::vector<CatalogRules::ResourceVerdict> verdicts = CatalogRules::explain(root, row.architecture);
        if (!row.expected.empty()) {
            EXPECT_EQ(rulesOf(verdicts), row.expected);
        }

        // The loader's own result, compared here and by the command's check.
        ResourceCatalog catalog;
        catalog.SetArchitectureKey(row.architecture);
        ASSERT_EQ(catalog.ParseCatalog(row.document), CatalogResult::Ok);
        const ResourceCatalog::Contents contents = catalog.contents();
        std::set<std::string> stored;
        std::set<std::string> defaults;
        for (const CatalogRules::ResourceVerdict& v : verdicts) {
            if (v.stored) {
                stored.insert(v.name);
                ASSERT_TRUE(contents.archEntries.count(v.name)) << v.name;
                const ResourceEntry& loaded = contents.archEntries.at(v.name);
                EXPECT_EQ(v.entry.entry.packages, loaded.packages) << v.name;
                EXPECT_EQ(v.entry.entry.runtimeConfig, loaded.runtimeConfig) << v.name;
                EXPECT_EQ(v.entry.entry.engine, loaded.engine) << v.name;
            }
            if (v.defaultState == CatalogRules::DefaultState::Stored) {
                defaults.insert(v.name);
                ASSERT_TRUE(contents.defaultEntries.count(v.name)) << v.name;
                EXPECT_EQ(v.defaultEntry.entry.packages, contents.defaultEntries.at(v.name).packages) << v.name;
            }
        }
        std::set<std::string> loadedNames;
        for (const auto& entry : contents.archEntries)
            loadedNames.insert(entry.first);
        std::set<std::string> loadedDefaults;
        for (const auto& entry : contents.defaultEntries)
            loadedDefaults.insert(entry.first);
        EXPECT_EQ(stored, loadedNames);
        EXPECT_EQ(defaults, loadedDefaults);
        EXPECT_TRUE(LintCommand::compareWithLoader(row.document, row.architecture, verdicts).isEmpty());
    }
}

TEST(CatalogRulesTest, LookupsFollowTheOpenvinoRule)
{
    Json::Value root;
    QString error;
    ASSERT_TRUE(CatalogRules::parseDocument(kBroken, &root, &error));
    std::map<std::string, CatalogRules::ResourceVerdict> byName;
    for (CatalogRules::ResourceVerdict& v : CatalogRules::explain(root, "x86"))
        byName[v.name] = v;

    const CatalogRules::ResourceVerdict& good = byName.at("default-good");
    EXPECT_TRUE(good.lookup[0].found);
    EXPECT_FALSE(good.lookup[0].fromDefault);
    EXPECT_EQ(good.lookup[0].entry.packages, std::vector<std::string>{"p"});
    EXPECT_TRUE(good.lookup[1].fromDefault);
    EXPECT_EQ(good.lookup[1].entry.packages, (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(good.lookup[1].entry.engine, EngineKind::Tflite);

    // An invalid "default" entry is skipped alone: found under 0, not under 1.
    const CatalogRules::ResourceVerdict& bad = byName.at("default-bad");
    EXPECT_EQ(bad.defaultState, CatalogRules::DefaultState::Invalid);
    EXPECT_EQ(bad.defaultEntry.rule, "resource-missing");
    EXPECT_TRUE(bad.lookup[0].found);
    EXPECT_FALSE(bad.lookup[1].found);

    // Not openvino: status 1 changes nothing. Not stored: found under neither.
    EXPECT_TRUE(byName.at("cut-short").lookup[1].found);
    EXPECT_EQ(byName.at("cut-short").lookup[1].entry.packages, std::vector<std::string>{"p"});
    EXPECT_FALSE(byName.at("no-engine").lookup[0].found);
    EXPECT_FALSE(byName.at("no-engine").lookup[1].found);
}

TEST_F(LintTest, LintReportsEveryResourcesRuleAndExitsOneOnErrors)
{
    writeFile(dir() + "/broken.json", kBroken);
    const ToolResult r = tool({"catalog", "lint", "--json", dir() + "/broken.json"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    const QJsonObject doc = r.json();
    EXPECT_TRUE(doc.value("consistentWithLoader").toBool());
    EXPECT_TRUE(doc.value("document").toObject().value("ok").toBool());
    Rules rules;
    QMap<QString, QString> levels;
    for (const QJsonValue& v : doc.value("resources").toArray()) {
        const QJsonObject o = v.toObject();
        const std::string name = o.value("name").toString().toStdString();
        rules[name] = o.value("stored").toBool() ? std::string() : o.value("rule").toString().toStdString();
        levels.insert(o.value("name").toString(), o.value("level").toString());
    }
    EXPECT_EQ(rules, kBrokenRules);
    EXPECT_EQ(levels.value("arm-only"), "note");
    EXPECT_EQ(levels.value("no-windows"), "warning");
    EXPECT_EQ(levels.value("cut-short"), "warning");
    EXPECT_EQ(levels.value("default-bad"), "error");
    EXPECT_EQ(levels.value("resource-empty"), "error");
    EXPECT_EQ(levels.value("default-good"), "ok");
    EXPECT_GT(doc.value("summary").toObject().value("errors").toInt(), 0);

    // Text: one line per skipped resource with its rule.
    const ToolResult text = tool({"catalog", "lint", dir() + "/broken.json"});
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_TRUE(text.outText().contains("resource-empty: not stored: the \"x86\" entry is invalid: \"resource\" is an "
                                        "empty array [resource-empty]"))
        << text.describe();

    writeFile(dir() + "/sample.json", sampleCatalog());
    const ToolResult clean = tool({"catalog", "lint", "--json", dir() + "/sample.json"});
    EXPECT_EQ(clean.exitCode, 0) << clean.describe();
    EXPECT_EQ(clean.json().value("summary").toObject().value("stored").toInt(), 4);
}

TEST_F(LintTest, LintReadsAnEncryptedCatalogueWithTheKeyFile)
{
    writeFile(dir() + "/config.json",
              ovratest::TestDeployment::encrypt(deployment().key(), deployment().iv(), sampleCatalog()));
    const ToolResult r = tool({"catalog", "lint", "--json", "--encrypted", "--key-file", deployment().keyFile(),
                               "--arch", "arm64", dir() + "/config.json"});
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    EXPECT_EQ(r.json().value("summary").toObject().value("stored").toInt(), 1);

    const ToolResult noKey = tool({"catalog", "lint", "--encrypted", dir() + "/config.json"});
    EXPECT_EQ(noKey.exitCode, 1) << noKey.describe();
    EXPECT_TRUE(noKey.errText().contains("no catalogue key file")) << noKey.describe();
    // Without --encrypted the ciphertext is no document.
    const ToolResult plain = tool({"catalog", "lint", dir() + "/config.json"});
    EXPECT_EQ(plain.exitCode, 1) << plain.describe();
}

TEST_F(LintTest, LintListsNamedPackagesThatTheRepositoryLacks)
{
    const QString repo = publishSample();
    writeFile(dir() + "/sample.json", sampleCatalog());
    const ToolResult complete = tool({"catalog", "lint", "--json", "--repo", repo, dir() + "/sample.json"});
    EXPECT_EQ(complete.exitCode, 0) << complete.describe();
    EXPECT_TRUE(complete.json().value("repository").toObject().value("missingPackages").toArray().isEmpty());

    writeFile(dir() + "/more.json", R"({
      "alpha": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "a", "resource": ["alpha-model", "ghost"]}}},
      "vision": {"windows": {"x86": {"engine": "openvino", "runtimeconfig": "v", "resource": ["vision-ov"]},
                             "default": {"engine": "tflite", "runtimeconfig": "v", "resource": ["phantom"]}}},
      "skipped": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "s", "resource": []}}}
    })");
    const ToolResult lacking = tool({"catalog", "lint", "--json", "--repo", "file://" + repo, dir() + "/more.json"});
    EXPECT_EQ(lacking.exitCode, 1) << lacking.describe();
    QMap<QString, QStringList> missing;
    for (const QJsonValue& v : lacking.json().value("repository").toObject().value("missingPackages").toArray()) {
        QStringList resources;
        for (const QJsonValue& r : v.toObject().value("resources").toArray())
            resources.append(r.toString());
        missing.insert(v.toObject().value("package").toString(), resources);
    }
    EXPECT_EQ(missing, (QMap<QString, QStringList>{{"ghost", {"alpha"}}, {"phantom", {"vision"}}}));

    const ToolResult noIndex = tool({"catalog", "lint", "--repo", dir() + "/nowhere", dir() + "/sample.json"});
    EXPECT_EQ(noIndex.exitCode, 1) << noIndex.describe();
    EXPECT_TRUE(noIndex.outText().contains("index.json")) << noIndex.describe();
}

TEST_F(LintTest, LintFlagsARunConfigurationNameThatLeavesTheRunconfigFolder)
{
    writeFile(dir() + "/escape.json", R"({
      "up": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "../../../../etc/passwd", "resource": ["p"]}}},
      "abs": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "/etc/passwd", "resource": ["p"]}}},
      "dflt": {"windows": {"x86": {"engine": "openvino", "runtimeconfig": "ok.json", "resource": ["p"]},
                           "default": {"engine": "tnn", "runtimeconfig": "a/../../x", "resource": ["p"]}}},
      "fine": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "sub/ok.json", "resource": ["p"]}}}
    })");
    const ToolResult r = tool({"catalog", "lint", "--json", dir() + "/escape.json"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    const QJsonObject doc = r.json();
    // Still stored, as the loader stores them: only the path query refuses them.
    EXPECT_TRUE(doc.value("consistentWithLoader").toBool()) << r.describe();
    QMap<QString, QString> levels;
    QMap<QString, QString> errors;
    for (const QJsonValue& v : doc.value("resources").toArray()) {
        const QJsonObject o = v.toObject();
        levels.insert(o.value("name").toString(), o.value("level").toString());
        QStringList e;
        for (const QJsonValue& m : o.value("errors").toArray())
            e.append(m.toString());
        errors.insert(o.value("name").toString(), e.join('|'));
    }
    EXPECT_EQ(levels, (QMap<QString, QString>{{"up", "error"}, {"abs", "error"}, {"dflt", "error"}, {"fine", "ok"}}));
    EXPECT_TRUE(errors.value("up").startsWith("runtimeconfig-parent: ")) << errors.value("up").toStdString();
    EXPECT_TRUE(errors.value("abs").startsWith("runtimeconfig-absolute: ")) << errors.value("abs").toStdString();
    EXPECT_TRUE(errors.value("dflt").startsWith("\"default\" entry: runtimeconfig-parent: "))
        << errors.value("dflt").toStdString();
    EXPECT_EQ(errors.value("fine"), "");

    const ToolResult text = tool({"catalog", "lint", dir() + "/escape.json"});
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_TRUE(text.outText().contains("  error:    runtimeconfig-parent: ")) << text.describe();
}

TEST_F(LintTest, LintRefusesADocumentTheComponentCannotRead)
{
    for (const char* text : {"", "catalog: none", "[{\"alpha\": {}}]", "\"alpha\""}) {
        SCOPED_TRACE(text);
        const ToolResult r = tool({"catalog", "lint", "--json", "-"}, text);
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        const QJsonObject doc = r.json();
        EXPECT_FALSE(doc.value("document").toObject().value("ok").toBool());
        EXPECT_FALSE(doc.value("document").toObject().value("error").toString().isEmpty());
        EXPECT_TRUE(r.errText().contains("the component cannot read it")) << r.describe();
    }
}

} // namespace
} // namespace tooltest
