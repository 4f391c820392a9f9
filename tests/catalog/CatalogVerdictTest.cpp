// The loader's verdicts (ResourceCatalog::Explain): the rule that skips each
// resource or entry, in the loader's order, agreeing with what ParseCatalog
// stores from the same text; and the document reading both share.
#include "EveryRuleCatalog.h"

#include "catalog/ResourceCatalog.h"

#include <json/value.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using ovratest::RuleCodes;

// Compares two views of one catalogue text: the verdicts of Explain, which say why a resource is
// skipped, and the entries ParseCatalog stores. This helper sets the architecture key, reads the
// text into a JSON tree and returns the verdicts on it. Verdicts hold pointers into that tree, so
// the caller owns root and must keep it alive and unmoved while it uses them. The remaining tests
// cover the choice of the default entry and the refusal of unreadable documents.
std::vector<ResourceVerdict> explain(const std::string& text, const std::string& architecture, ResourceCatalog& catalog,
                                     Json::Value& root)
{
    catalog.SetArchitectureKey(architecture);
    EXPECT_EQ(ResourceCatalog::ReadDocument(text, root), CatalogResult::Ok);
    return catalog.Explain(root);
}

TEST(CatalogVerdictTest, EachResourceGetsTheRuleThatSkipsItAndTheStoredOnesMatchTheCatalogue)
{
    // Neither resource has all three keys: "alpha" lacks "default" and "vision" lacks "arm64".
    // Under arm64 "vision" must therefore be skipped even though it has a default entry, and with
    // "default" as the architecture the outcome is reversed.
    const std::string multi = R"({
      "alpha": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "a", "resource": ["a"]},
                            "arm64": {"engine": "tnn", "runtimeconfig": "a", "resource": ["a64"]}}},
      "vision": {"windows": {"x86": {"engine": "openvino", "runtimeconfig": "v", "resource": ["v"]},
                             "default": {"engine": "tflite", "runtimeconfig": "d", "resource": ["d"]}}}
    })";
    struct Row {
        const char* label;
        std::string document;
        std::string architecture;
        RuleCodes expected; // empty: check only the agreement with what is stored
    };
    const std::vector<Row> rows = {
        {"every rule, x86", ovratest::kEveryRuleCatalog, "x86", ovratest::kEveryRuleCodes},
        {"every rule, arm64", ovratest::kEveryRuleCatalog, "arm64", {}},
        {"every rule, an architecture nobody names", ovratest::kEveryRuleCatalog, "riscv", {}},
        {"two architectures, arm64", multi, "arm64", {{"alpha", ""}, {"vision", "no-architecture-entry"}}},
        {"\"default\" as the architecture", multi, "default", {{"alpha", "no-architecture-entry"}, {"vision", ""}}},
        {"empty object", "{}", "x86", {}},
        {"comments", "// head\n{\"a\": /* x */ {\"windows\": {\"x86\": {\"engine\": \"tnn\", \"runtimeconfig\": \"a\", "
                     "\"resource\": [\"p\"]}}}}",
         "x86", {{"a", ""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Explaining and loading use separate catalogues, so neither result can lean on state left
        // by the other.
        ResourceCatalog explaining;
        Json::Value root;
        const std::vector<ResourceVerdict> verdicts = explain(row.document, row.architecture, explaining, root);
        RuleCodes codes;
        // A stored resource is recorded with an empty code, which is how the expected tables mark
        // it.
        for (const ResourceVerdict& v : verdicts)
            codes[v.name()] = v.stored() ? std::string() : catalogRuleCode(v.rule);
        if (!row.expected.empty()) {
            EXPECT_EQ(codes, row.expected);
        }

        ResourceCatalog loading;
        // Both catalogues need the same architecture key before they work on the text, or the
        // comparison would set two different selections side by side.
        loading.SetArchitectureKey(row.architecture);
        ASSERT_EQ(loading.ParseCatalog(row.document), CatalogResult::Ok);
        const ResourceCatalog::Contents contents = loading.contents();
        std::set<std::string> stored;
        std::set<std::string> defaults;
        for (const ResourceVerdict& v : verdicts) {
            SCOPED_TRACE(v.name());
            if (v.stored()) {
                stored.insert(v.name());
                // Stops the test here when the name is absent, because at() on the next line would
                // throw.
                ASSERT_TRUE(contents.archEntries.count(v.name()));
                const ResourceEntry& loaded = contents.archEntries.at(v.name());
                EXPECT_EQ(v.entry.entry.packages, loaded.packages);
                EXPECT_EQ(v.entry.entry.runtimeConfig, loaded.runtimeConfig);
                EXPECT_EQ(v.entry.entry.engine, loaded.engine);
            } else {
                // The default entry is looked at only once the architecture's own entry has been
                // accepted, so a skipped resource must report it as not read.
                EXPECT_EQ(v.defaultState, DefaultEntryState::NotRead);
            }
            if (v.defaultState == DefaultEntryState::Stored) {
                defaults.insert(v.name());
                ASSERT_TRUE(contents.defaultEntries.count(v.name()));
                EXPECT_EQ(v.defaultEntry.entry.packages, contents.defaultEntries.at(v.name()).packages);
            }
        }
        // The loop above starts from the verdicts and cannot notice a loaded entry that has none.
        // Comparing whole sets of names closes that gap. For the two-architecture text under
        // arm64, both name sets are {"alpha"} and both default sets are empty, because "vision" is
        // skipped along with its default entry.
        std::set<std::string> loadedNames;
        for (const auto& entry : contents.archEntries)
            loadedNames.insert(entry.first);
        std::set<std::string> loadedDefaults;
        for (const auto& entry : contents.defaultEntries)
            loadedDefaults.insert(entry.first);
        EXPECT_EQ(stored, loadedNames);
        EXPECT_EQ(defaults, loadedDefaults);
    }
}

TEST(CatalogVerdictTest, VerdictsPointAtTheOffendingValueAndTheIgnoredPackages)
{
    ResourceCatalog catalog;
    Json::Value root;
    std::map<std::string, ResourceVerdict> byName;
    // The name is copied into the map's key before the move assignment empties the verdict. Moving
    // a verdict leaves its pointers valid, since they refer to nodes of root, which outlives the
    // map's use.
    for (ResourceVerdict& v : explain(ovratest::kEveryRuleCatalog, "x86", catalog, root))
        byName[v.name()] = std::move(v);

    // These checks compare addresses, not values: an equal value elsewhere in the tree would not
    // do. Indexing root yields a reference to the node it holds, so its address can be compared
    // with the verdict's pointer.
    EXPECT_EQ(byName.at("num").offending, &root["num"]);
    EXPECT_EQ(byName.at("windows-array").offending, &root["windows-array"]["windows"]);
    EXPECT_EQ(byName.at("arm-only").offending, &root["arm-only"]["windows"]);
    EXPECT_EQ(byName.at("no-windows").offending, nullptr);
    // A fault inside the architecture's object is reported through the nested entry verdict, while
    // the resource's own pointer serves the levels down to "windows".
    EXPECT_EQ(byName.at("engine-number").entry.offending, &root["engine-number"]["windows"]["x86"]["engine"]);
    EXPECT_EQ(byName.at("resource-first-number").entry.offending,
              &root["resource-first-number"]["windows"]["x86"]["resource"][0]);
    EXPECT_EQ(byName.at("no-engine").entry.offending, nullptr);

    // Three packages are listed but only the first is kept. The ignored pointer names index 1,
    // where reading stopped, and listedPackages still counts all 3.
    const EntryVerdict& cut = byName.at("cut-short").entry;
    EXPECT_EQ(cut.entry.packages, std::vector<std::string>{"p"});
    EXPECT_EQ(cut.firstIgnoredPackage, &root["cut-short"]["windows"]["x86"]["resource"][1]);
    EXPECT_EQ(cut.listedPackages, 3u);
    EXPECT_TRUE(cut.knownEngine);

    // An unrecognised engine falls back to Tflite, so the engine field alone cannot tell it from a
    // resource that asks for tflite; knownEngine makes the difference.
    const EntryVerdict& odd = byName.at("odd-engine").entry;
    EXPECT_FALSE(odd.knownEngine);
    EXPECT_EQ(odd.engineName, "");
    EXPECT_EQ(odd.entry.engine, EngineKind::Tflite);
    EXPECT_EQ(odd.firstIgnoredPackage, nullptr);

    EXPECT_EQ(byName.at("default-good").defaultState, DefaultEntryState::Stored);
    EXPECT_EQ(byName.at("default-bad").defaultState, DefaultEntryState::Invalid);
    // The default entry carries a rule of its own, separate from the one for the architecture's
    // entry.
    EXPECT_EQ(byName.at("default-bad").defaultEntry.rule, CatalogRule::ResourceMissing);
    EXPECT_EQ(byName.at("").defaultState, DefaultEntryState::Absent);
}

TEST(CatalogVerdictTest, TheDefaultEntryAnswersOnlyForOpenvinoUnderStatusOne)
{
    // Openvino is tried with 0 and 2 as well as 1, so a test for non-zero or for at least 1 would
    // fail. The other engines get status 1, where only the engine can rule the default out.
    const struct {
        EngineKind engine;
        int status;
        bool usesDefault;
    } rows[] = {
        {EngineKind::Openvino, 1, true},  {EngineKind::Openvino, 0, false}, {EngineKind::Openvino, 2, false},
        {EngineKind::Tflite, 1, false},   {EngineKind::Tnn, 1, false},      {EngineKind::Ncnn, 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(engineKindName(row.engine)) + " status " + std::to_string(row.status));
        EXPECT_EQ(ResourceCatalog::UsesDefaultEntry(row.engine, row.status), row.usesDefault);
    }
}

TEST(CatalogVerdictTest, AnUnreadableDocumentIsRefusedWithItsReason)
{
    // The reasons are prefixes. The last one stops at "column", leaving the column number and the
    // parser's own words free; its line is 2 because the text breaks after the opening brace. The
    // two middle texts are valid JSON and fail only on the type of their root.
    const struct {
        const char* text;
        const char* reason;
    } rows[] = {
        {"", "the document is empty"},
        {"[1]", "the document's root is an array, not an object"},
        {"\"alpha\"", "the document's root is a string, not an object"},
        {"{\n  \"a\": }", "not JSON: line 2, column"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        Json::Value root;
        std::string why;
        EXPECT_EQ(ResourceCatalog::ReadDocument(row.text, root, &why), CatalogResult::BadContent);
        // With a start position of 0, rfind can match only at the beginning, so this is a
        // starts-with test.
        EXPECT_EQ(why.rfind(row.reason, 0), 0u) << why;
        ResourceCatalog catalog;
        // Loading must refuse the same text with the same result as reading it alone.
        EXPECT_EQ(catalog.ParseCatalog(row.text), CatalogResult::BadContent);
    }
}

} // namespace
