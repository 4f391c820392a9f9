// "catalog lint": the words it gives the catalogue's verdicts, and the
// command: its report of every rule, decryption, and a repository's index.
#include "EveryRuleCatalog.h"
#include "LintCommand.h"
#include "ToolFixture.h"
#include "VerdictText.h"

#include "catalog/ResourceCatalog.h"

#include <QJsonArray>
#include <QMap>

#include <json/value.h>

#include <map>

namespace tooltest {
namespace {

using Rules = ovratest::RuleCodes;
using ovratest::kEveryRuleCatalog;
using ovratest::kEveryRuleCodes;

class LintTest : public ToolFixture {};

// Judges every resource of a parsed catalogue for one architecture and indexes the verdicts by
// resource name, so that a test can pick its case by name. Tests fetch with at(), which throws for
// a name that has no verdict, so a renamed catalogue entry fails loudly.
std::map<std::string, ResourceVerdict> verdictsByName(const Json::Value& root, const std::string& architecture)
{
    ResourceCatalog catalog;
    // Set before Explain, because the verdicts depend on it: "arm-only" is refused for x86 only
    // because its sole entry is "arm64".
    catalog.SetArchitectureKey(architecture);
    std::map<std::string, ResourceVerdict> out;
    for (ResourceVerdict& v : catalog.Explain(root))
        out[v.name()] = std::move(v);
    return out;
}

// Checks which entry a lookup picks for a status of 0 or 1. Only an openvino resource turns to its
// "default" entry on 1; the cases cover a usable default, an invalid one, another engine and a
// resource that is not stored.
TEST(VerdictTextTest, LookupsFollowTheOpenvinoRule)
{
    Json::Value root;
    // ASSERT, not EXPECT: with an unread document there would be no verdicts, and the lookups by
    // name below would throw instead of reporting the cause.
    ASSERT_EQ(ResourceCatalog::ReadDocument(kEveryRuleCatalog, root), CatalogResult::Ok);
    const std::map<std::string, ResourceVerdict> byName = verdictsByName(root, "x86");

    // One resource gives two answers: status 0 yields its own entry with package "p", status 1 the
    // default entry with "d1" and "d2" and the default's own engine, tflite.
    const ResourceVerdict& good = byName.at("default-good");
    const VerdictText::Lookup good0 = VerdictText::lookup(good, 0);
    const VerdictText::Lookup good1 = VerdictText::lookup(good, 1);
    EXPECT_TRUE(good0.found);
    EXPECT_FALSE(good0.fromDefault);
    EXPECT_EQ(good0.entry.packages, std::vector<std::string>{"p"});
    EXPECT_TRUE(good1.fromDefault);
    // The extra parentheses are needed because the preprocessor splits macro arguments at commas
    // inside braces; the one-element list above has no comma and does without.
    EXPECT_EQ(good1.entry.packages, (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(good1.entry.engine, EngineKind::Tflite);

    // An invalid "default" entry is skipped alone: found under 0, not under 1.
    const ResourceVerdict& bad = byName.at("default-bad");
    EXPECT_EQ(bad.defaultState, DefaultEntryState::Invalid);
    EXPECT_EQ(bad.defaultEntry.rule, CatalogRule::ResourceMissing);
    EXPECT_TRUE(VerdictText::lookup(bad, 0).found);
    EXPECT_FALSE(VerdictText::lookup(bad, 1).found);
    EXPECT_EQ(VerdictText::resourceWarnings(bad).size(), 2) << VerdictText::resourceWarnings(bad).join("; ").toStdString();

    // Not openvino: status 1 changes nothing. Not stored: found under neither.
    EXPECT_TRUE(VerdictText::lookup(byName.at("cut-short"), 1).found);
    // The list is cut at its first null element, so only "p" remains, and the same entry answers
    // for status 1 as for 0.
    EXPECT_EQ(VerdictText::lookup(byName.at("cut-short"), 1).entry.packages, std::vector<std::string>{"p"});
    EXPECT_FALSE(VerdictText::lookup(byName.at("no-engine"), 0).found);
    EXPECT_FALSE(VerdictText::lookup(byName.at("no-engine"), 1).found);
}

// Pins the exact wording, including "a" or "an" before the JSON type, since the text is what tells
// a catalogue's author which value to correct.
TEST(VerdictTextTest, ProblemsAndWarningsNameTheOffendingValue)
{
    Json::Value root;
    ASSERT_EQ(ResourceCatalog::ReadDocument(kEveryRuleCatalog, root), CatalogResult::Ok);
    const std::map<std::string, ResourceVerdict> byName = verdictsByName(root, "x86");
    // The rows go from the outermost fault to the innermost: the resource, its "windows" object,
    // the architecture's entry, then the entry's fields. The empty text in the last row means that
    // there is no problem.
    const struct {
        const char* resource;
        const char* problem;
    } problems[] = {
        {"num", "the resource is a number, not an object"},
        {"no-windows", "no \"windows\" object"},
        {"windows-array", "\"windows\" is an array, not an object"},
        {"arm-only", "no entry for architecture \"x86\" (entries: \"arm64\")"},
        {"entry-null", "the \"x86\" entry is invalid: the entry is null, not an object"},
        {"engine-number", "the \"x86\" entry is invalid: \"engine\" is a number, not a string"},
        {"resource-object", "the \"x86\" entry is invalid: \"resource\" is an object, not an array"},
        {"resource-first-number", "the \"x86\" entry is invalid: the first element of \"resource\" is a number, not a string"},
        {"default-good", ""},
    };
    for (const auto& row : problems) {
        SCOPED_TRACE(row.resource);
        // Qt compares a null and an empty QString as equal, so either one satisfies the
        // "default-good" row.
        EXPECT_EQ(VerdictText::resourceProblem(byName.at(row.resource), "windows", "x86"), QString(row.problem));
    }
    // The message counts from 0: element 0 is "p", element 1 is the null that ends the list, and
    // the two elements after it are dropped.
    EXPECT_EQ(VerdictText::entryWarnings(byName.at("cut-short").entry),
              QStringList{"\"resource\" element 1 is null: the list ends before it, 2 later element(s) ignored"});
    // List comparison respects order, so the engine's warning must come before the one on
    // "runtimeconfig".
    EXPECT_EQ(VerdictText::entryWarnings(byName.at("odd-engine").entry),
              (QStringList{"engine \"\" is not a known engine and is taken as tflite", "\"runtimeconfig\" is an empty string"}));
}

// Runs the command on the every-rule catalogue in JSON and text form, then on the sample
// catalogue, which must pass. The errors lie in single resources, so the document itself still
// reports ok while the exit code is 1.
TEST_F(LintTest, LintReportsEveryResourcesRuleAndExitsOneOnErrors)
{
    writeFile(dir() + "/broken.json", kEveryRuleCatalog);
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
        // A stored resource is recorded with an empty code whatever its "rule" says, to match the
        // expected table. Comparing whole maps also catches a resource that is missing from the
        // report or added to it.
        rules[name] = o.value("stored").toBool() ? std::string() : o.value("rule").toString().toStdString();
        levels.insert(o.value("name").toString(), o.value("level").toString());
    }
    EXPECT_EQ(rules, kEveryRuleCodes);
    // Level and storage are separate matters. "arm-only" is not stored yet is only a note, while
    // "default-bad" has a usable x86 entry and is still an error because of its default.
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
    // No --arch is given here; all four sample resources count as stored, whereas the arm64 run in
    // the next test stores one.
    EXPECT_EQ(clean.exitCode, 0) << clean.describe();
    EXPECT_EQ(clean.json().value("summary").toObject().value("stored").toInt(), 4);
}

// Encrypts the sample with the deployment's key and iv, then reads it back through the key file.
// The same file must fail when the key file is not named and when --encrypted is left out.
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

// Compares the packages that a catalogue names with a repository's index: first a catalogue the
// repository fully covers, then one with gaps, then a folder without an index.
TEST_F(LintTest, LintListsNamedPackagesThatTheRepositoryLacks)
{
    const QString repo = publishSample();
    writeFile(dir() + "/sample.json", sampleCatalog());
    const ToolResult complete = tool({"catalog", "lint", "--json", "--repo", repo, dir() + "/sample.json"});
    EXPECT_EQ(complete.exitCode, 0) << complete.describe();
    EXPECT_TRUE(complete.json().value("repository").toObject().value("missingPackages").toArray().isEmpty());

    // "ghost" follows a package that the repository has, and "phantom" stands only in a "default"
    // entry, so the check must read whole lists and both entries. "skipped" has an empty list and
    // is not stored, so it must not appear among the missing.
    writeFile(dir() + "/more.json", R"({
      "alpha": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "a", "resource": ["alpha-model", "ghost"]}}},
      "vision": {"windows": {"x86": {"engine": "openvino", "runtimeconfig": "v", "resource": ["vision-ov"]},
                             "default": {"engine": "tflite", "runtimeconfig": "v", "resource": ["phantom"]}}},
      "skipped": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "s", "resource": []}}}
    })");
    // The repository is given as a file URL here and as a plain path above; both forms must work.
    const ToolResult lacking = tool({"catalog", "lint", "--json", "--repo", "file://" + repo, dir() + "/more.json"});
    EXPECT_EQ(lacking.exitCode, 1) << lacking.describe();
    // Maps each missing package to the resources that name it, so the report is checked in both
    // directions: "ghost" to "alpha", "phantom" to "vision".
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

// A run configuration name may go down into subfolders but not climb out of the folder or be
// absolute. The check must cover the "default" entry too.
TEST_F(LintTest, LintFlagsARunConfigurationNameThatLeavesTheRunconfigFolder)
{
    // "a/../../x" shows that the whole path counts, not just its start: "a" goes down one level,
    // the first ".." returns, and the second leaves the folder. "sub/ok.json" only goes down and
    // stays valid.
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
        // The errors are joined into one string, so the startsWith checks below test the first
        // error of each resource.
        errors.insert(o.value("name").toString(), e.join('|'));
    }
    EXPECT_EQ(levels, (QMap<QString, QString>{{"up", "error"}, {"abs", "error"}, {"dflt", "error"}, {"fine", "ok"}}));
    EXPECT_TRUE(errors.value("up").startsWith("runtimeconfig-parent: ")) << errors.value("up").toStdString();
    EXPECT_TRUE(errors.value("abs").startsWith("runtimeconfig-absolute: ")) << errors.value("abs").toStdString();
    EXPECT_TRUE(errors.value("dflt").startsWith("\"default\" entry: runtimeconfig-parent: "))
        << errors.value("dflt").toStdString();
    // QMap::value also returns an empty string for an absent name; the comparison of levels above
    // is what proves that "fine" was reported.
    EXPECT_EQ(errors.value("fine"), "");

    const ToolResult text = tool({"catalog", "lint", dir() + "/escape.json"});
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_TRUE(text.outText().contains("  error:    runtimeconfig-parent: ")) << text.describe();
}

// The last two texts are valid JSON but have no object at the top, so parsing alone is not enough
// to accept a document. Each is passed on standard input through "-", and a JSON report is still
// expected on failure, beside the message on the error stream.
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
