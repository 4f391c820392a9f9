// Parsing the catalogue document and looking entries up, with the openvino
// status at its default (0).
#include "catalog/EngineKind.h"
#include "catalog/ResourceCatalog.h"

#include "TestDeployment.h"

#include <QBuffer>
#include <QTextStream>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using Names = std::set<std::string>;

// Collects the keys of a map and checks on the way that each entry carries its own key as its
// name. A mismatch is recorded without ending the loop, so the caller still gets the full set.
Names namesOf(const ResourceCatalog::EntryMap& map)
{
    Names out;
    for (const auto& [name, entry] : map) {
        EXPECT_EQ(name, entry.name);
        out.insert(name);
    }
    return out;
}

// The smallest entry that passes the loading rules: a string engine, a string runtimeconfig and an
// array whose first package is a string.
const char kValidEntry[] = R"({"engine":"tnn","runtimeconfig":"a.json","resource":["pa"]})";

// Wraps the body in the platform object: a body of "x86":E becomes {"windows":{"x86":E}}. The
// caller adds the resource name and the root braces.
std::string resource(const std::string& platformBody) { return R"({"windows":{)" + platformBody + "}}"; }

// One document with the expected parse result and the names expected in each of the two maps. The
// result and the maps are separate matters: a document can be Ok and still store nothing.
struct ParseCase {
    const char* what;
    std::string json;
    CatalogResult result;
    Names arch;
    Names defaults;
};

// The deployment is declared before the catalogue, so it is set up first and destroyed last, and
// the catalogue lives wholly within its settings.
class ResourceCatalogTest : public testing::Test {
protected:
    ovratest::TestDeployment deployment; // settings without openvinoStatus
    ResourceCatalog catalog;
};

// The rows show that a default entry is stored only beside a valid architecture entry. A default
// alone, or one beside a broken x86 entry, leaves both maps empty, while a broken default leaves
// the x86 entry in place. A bad resource is skipped without failing the parse; BadContent is kept
// for syntax errors, empty text and a root that is not an object.
TEST_F(ResourceCatalogTest, ParseCatalogStoresOnlyWhatPassesTheLoadingRules)
{
    const std::string ok = kValidEntry;
    const ParseCase cases[] = {
        {"architecture and default entries both valid",
         R"({"r":)" + resource(R"("x86":)" + ok + R"(,"default":)" + ok) + "}", CatalogResult::Ok, {"r"}, {"r"}},
        {"only a default entry", R"({"r":)" + resource(R"("default":)" + ok) + "}", CatalogResult::Ok, {}, {}},
        {"invalid architecture entry hides a valid default",
         R"({"r":)" + resource(R"("x86":{"engine":"tnn"},"default":)" + ok) + "}", CatalogResult::Ok, {}, {}},
        {"valid architecture entry, invalid default",
         R"({"r":)" + resource(R"("x86":)" + ok + R"(,"default":{"engine":1})") + "}", CatalogResult::Ok, {"r"}, {}},
        {"empty resource array", R"({"r":)" + resource(R"("x86":{"engine":"tnn","runtimeconfig":"a","resource":[]})") + "}",
         CatalogResult::Ok, {}, {}},
        {"first package is a number",
         R"({"r":)" + resource(R"("x86":{"engine":"tnn","runtimeconfig":"a","resource":[1,"p"]})") + "}",
         CatalogResult::Ok, {}, {}},
        {"resource is a string, not an array",
         R"({"r":)" + resource(R"("x86":{"engine":"tnn","runtimeconfig":"a","resource":"p"})") + "}",
         CatalogResult::Ok, {}, {}},
        {"engine is a number",
         R"({"r":)" + resource(R"("x86":{"engine":3,"runtimeconfig":"a","resource":["p"]})") + "}", CatalogResult::Ok,
         {}, {}},
        {"runtimeconfig null", R"({"r":)" + resource(R"("x86":{"engine":"tnn","runtimeconfig":null,"resource":["p"]})") + "}",
         CatalogResult::Ok, {}, {}},
        {"runtimeconfig missing", R"({"r":)" + resource(R"("x86":{"engine":"tnn","resource":["p"]})") + "}",
         CatalogResult::Ok, {}, {}},
        {"runtimeconfig a number", R"({"r":)" + resource(R"("x86":{"engine":"tnn","runtimeconfig":5,"resource":["p"]})") + "}",
         CatalogResult::Ok, {}, {}},
        {"resource null", R"({"r":)" + resource(R"("x86":{"engine":"tnn","runtimeconfig":"a","resource":null})") + "}",
         CatalogResult::Ok, {}, {}},
        {"entry is an array", R"({"r":)" + resource(R"("x86":[1,2])") + "}", CatalogResult::Ok, {}, {}},
        {"other platform only", R"({"r":{"linux":{"x86":)" + ok + "}}}", CatalogResult::Ok, {}, {}},
        {"other architecture only", R"({"r":)" + resource(R"("arm64":)" + ok) + "}", CatalogResult::Ok, {}, {}},
        {"platform value is a string", R"({"r":{"windows":"x86"}})", CatalogResult::Ok, {}, {}},
        {"resources that are a string, a number, null and an array are skipped",
         R"({"a":"text","b":7,"c":null,"d":[1],"e":)" + resource(R"("x86":)" + ok) + "}", CatalogResult::Ok, {"e"}, {}},
        {"comments before and inside the root",
         "// line comment\n/* block */ {\"r\": /* here */ " + resource(R"("x86":)" + ok) + "}", CatalogResult::Ok,
         {"r"}, {}},
        {"unknown keys are ignored at every level",
         R"({"r":{"extra":1,"windows":{"x86":{"engine":"tnn","runtimeconfig":"a","resource":["p"],"more":{}},"arm":{}}}})",
         CatalogResult::Ok, {"r"}, {}},
        {"empty object", "{}", CatalogResult::Ok, {}, {}},
        {"root is an array", "[" + resource(R"("x86":)" + ok) + "]", CatalogResult::BadContent, {}, {}},
        {"root is a string", R"("text")", CatalogResult::BadContent, {}, {}},
        {"root is null", "null", CatalogResult::BadContent, {}, {}},
        {"syntax error", R"({"r":)", CatalogResult::BadContent, {}, {}},
        {"empty text", "", CatalogResult::BadContent, {}, {}},
        {"only white space", "  \n", CatalogResult::BadContent, {}, {}},
        {"text ending in a carriage return after an error", "{\"a\":\r", CatalogResult::BadContent, {}, {}},
        {"case matters in keys", R"({"r":{"Windows":{"x86":)" + ok + R"(},"windows":{"X86":)" + ok + "}}}",
         CatalogResult::Ok, {}, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one catalogue, so it is emptied first; otherwise the "r" of an earlier
        // row could stand in for a missing one here.
        catalog.Clear();
        EXPECT_EQ(catalog.ParseCatalog(c.json), c.result);
        // Both maps are taken from one contents() result and are checked for BadContent rows too,
        // where they must be empty.
        const ResourceCatalog::Contents contents = catalog.contents();
        EXPECT_EQ(namesOf(contents.archEntries), c.arch);
        EXPECT_EQ(namesOf(contents.defaultEntries), c.defaults);
    }
}

// A non-string package is judged by its place. As the first element it rejects the entry, as a row
// of the table above shows; later on it only ends the list. Here 3 ends it, so "p3" is dropped
// although it is a string, and p1 and p2 remain.
TEST_F(ResourceCatalogTest, EntryFieldsAreCopiedWithPackagesUpToTheFirstNonString)
{
    ASSERT_EQ(catalog.ParseCatalog(R"({"face":{"windows":{"x86":{"engine":"ncnn","runtimeconfig":"face.json",
        "resource":["p1","p2",3,"p3"]}}}})"),
              CatalogResult::Ok);
    ResourceEntry entry;
    ASSERT_TRUE(catalog.FindEntry("face", entry));
    EXPECT_EQ(entry.name, "face");
    EXPECT_EQ(entry.runtimeConfig, "face.json");
    EXPECT_EQ(entry.engine, EngineKind::Ncnn);
    EXPECT_EQ(entry.packages, (std::vector<std::string>{"p1", "p2"}));
}

// An unknown engine name does not reject the entry. "onnx", the empty string and "TNN" all become
// Tflite, the last because the comparison is case-sensitive.
TEST_F(ResourceCatalogTest, EngineNamesMapToKindsAndUnknownNamesToTflite)
{
    const std::pair<const char*, EngineKind> cases[] = {
        {"tflite", EngineKind::Tflite}, {"tnn", EngineKind::Tnn},      {"ncnn", EngineKind::Ncnn},
        {"openvino", EngineKind::Openvino}, {"onnx", EngineKind::Tflite}, {"TNN", EngineKind::Tflite},
        {"", EngineKind::Tflite},
    };
    for (const auto& [engine, kind] : cases) {
        SCOPED_TRACE(engine);
        catalog.Clear();
        // The engine name is pasted into the JSON unescaped, so names added to the table must not
        // contain quotes or backslashes.
        ASSERT_EQ(catalog.ParseCatalog(std::string(R"({"r":{"windows":{"x86":{"engine":")") + engine +
                                       R"(","runtimeconfig":"a","resource":["p"]}}}})"),
                  CatalogResult::Ok);
        ResourceEntry entry;
        ASSERT_TRUE(catalog.FindEntry("r", entry));
        EXPECT_EQ(entry.engine, kind);
    }
}

// Both x86 keys sit in the same object and both values are valid, so only their order decides:
// "second" replaces "first".
TEST_F(ResourceCatalogTest, DuplicateKeysKeepTheLaterValue)
{
    ASSERT_EQ(catalog.ParseCatalog(R"({"r":{"windows":{"x86":{"engine":"tnn","runtimeconfig":"first","resource":["p"]},
                                          "x86":{"engine":"tnn","runtimeconfig":"second","resource":["p"]}}}})"),
              CatalogResult::Ok);
    ResourceEntry entry;
    ASSERT_TRUE(catalog.FindEntry("r", entry));
    EXPECT_EQ(entry.runtimeConfig, "second");
}

TEST_F(ResourceCatalogTest, LookupIsExactAndCaseSensitive)
{
    ASSERT_EQ(catalog.ParseCatalog(std::string(R"({"Face":)") + resource(std::string(R"("x86":)") + kValidEntry) + "}"),
              CatalogResult::Ok);
    ResourceEntry entry;
    // A marker that shows whether a failed lookup writes to its output. It must survive all five
    // misses, among them a trailing space, a shortened name and the empty name.
    entry.name = "untouched";
    for (const char* name : {"face", "FACE", "Face ", "Fac", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(catalog.FindEntry(name, entry));
        EXPECT_EQ(entry.name, "untouched");
    }
    EXPECT_TRUE(catalog.FindEntry("Face", entry));
}

// The default entry names another engine, so the engine check as well as the runtimeconfig check
// would reveal a wrong choice.
TEST_F(ResourceCatalogTest, OpenvinoEntryWithStatusZeroIsTheArchitectureEntry)
{
    ASSERT_EQ(catalog.ParseCatalog(R"({"ov":{"windows":{
        "x86":{"engine":"openvino","runtimeconfig":"arch.json","resource":["ov-x86"]},
        "default":{"engine":"tnn","runtimeconfig":"default.json","resource":["ov-default"]}}}})"),
              CatalogResult::Ok);
    ResourceEntry entry;
    ASSERT_TRUE(catalog.FindEntry("ov", entry));
    EXPECT_EQ(entry.runtimeConfig, "arch.json");
    EXPECT_EQ(entry.engine, EngineKind::Openvino);
}

// Clear drops the entries but not the configuration of the catalogue: the architecture key set
// here, the platform key and the initialized state all outlive it.
TEST_F(ResourceCatalogTest, ClearEmptiesLookupsAndKeepsTheKeys)
{
    // A key other than the x86 used elsewhere, so the check after Clear can tell a kept key from
    // one reset to x86.
    catalog.SetArchitectureKey("arm64");
    ASSERT_EQ(catalog.ParseCatalog(std::string(R"({"r":)") + resource(std::string(R"("arm64":)") + kValidEntry) + "}"),
              CatalogResult::Ok);
    catalog.Clear();
    ResourceEntry entry;
    EXPECT_FALSE(catalog.FindEntry("r", entry));
    EXPECT_TRUE(entry.packages.empty());
    EXPECT_EQ(catalog.architectureKey(), "arm64");
    EXPECT_EQ(catalog.platformKey(), "windows");
    EXPECT_TRUE(catalog.isInitialized());
}

// The architecture key takes effect while a document is parsed, not when an entry is looked up.
// Changing it leaves stored entries reachable until the catalogue is cleared and parsed again.
TEST_F(ResourceCatalogTest, SetArchitectureKeyAloneDoesNotChangeLookups)
{
    ASSERT_EQ(catalog.ParseCatalog(std::string(R"({"r":)") + resource(std::string(R"("x86":)") + kValidEntry) + "}"),
              CatalogResult::Ok);
    catalog.SetArchitectureKey("arm64");
    ResourceEntry entry;
    EXPECT_TRUE(catalog.FindEntry("r", entry));
    // The same x86 document is parsed again under the key arm64. The parse is still Ok, but no
    // entry matches the key, so the lookup now fails.
    catalog.Clear();
    ASSERT_EQ(catalog.ParseCatalog(std::string(R"({"r":)") + resource(std::string(R"("x86":)") + kValidEntry) + "}"),
              CatalogResult::Ok);
    EXPECT_FALSE(catalog.FindEntry("r", entry));
}

TEST_F(ResourceCatalogTest, NestingDepthLimitFailsTheParseWithoutThrowing)
{
    // The reader refuses values nested 1000 levels below the root.
    auto nested = [](int depth) {
        // Builds one object whose member "a" holds the given number of nested arrays: nested(2) is
        // {"a":[[]]}.
        return "{\"a\":" + std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']') +
               "}";
    };
    // 999 levels pass and 1000 do not, which pins the limit exactly. The value of "a" is no
    // object, so the accepted document stores nothing. The last depth goes far past the limit and
    // must still come back as BadContent, not as an exception.
    EXPECT_EQ(catalog.ParseCatalog(nested(999)), CatalogResult::Ok);
    EXPECT_EQ(catalog.ParseCatalog(nested(1000)), CatalogResult::BadContent);
    EXPECT_EQ(catalog.ParseCatalog(nested(100000)), CatalogResult::BadContent);
}

TEST_F(ResourceCatalogTest, NamesWithAnyBytesAreKeptExactly)
{
    // The explicit length of 9 counts "mod", the two bytes of the accented letter, "le", the NUL
    // and "x". Without it the string would end at the NUL.
    const std::string name = std::string("mod\xC3\xA8le\x00x", 9);
    const std::string json = "{\"mod\\u00e8le\\u0000x\":" + resource(std::string(R"("x86":)") + kValidEntry) + "}";
    ASSERT_EQ(catalog.ParseCatalog(json), CatalogResult::Ok);
    ResourceEntry entry;
    EXPECT_TRUE(catalog.FindEntry(name, entry));
    EXPECT_EQ(entry.name, name);
    // The part before the NUL is a different name. A lookup that treated names as C strings would
    // wrongly find it.
    EXPECT_FALSE(catalog.FindEntry("mod\xC3\xA8le", entry));
}

TEST_F(ResourceCatalogTest, ReadConfigFileReadsTextModeOrIsUnavailable)
{
    // Shows that a failed read leaves the caller's string as it was.
    std::string text = "stale";
    EXPECT_EQ(catalog.ReadConfigFile(text, deployment.dir() + "/nowhere"), CatalogResult::Unavailable);
    EXPECT_EQ(text, "stale");
    // Text mode turns the CR LF into a single LF and leaves the lone LF of the second line alone.
    deployment.writeConfigText("line one\r\nline two\n");
    ASSERT_EQ(catalog.ReadConfigFile(text, deployment.packageDir("zwebaideployjson")), CatalogResult::Ok);
    EXPECT_EQ(text, "line one\nline two\n");
    // An empty file is a successful read that replaces the earlier text with an empty string,
    // unlike a missing file, which is Unavailable.
    deployment.writeConfigText("");
    ASSERT_EQ(catalog.ReadConfigFile(text, deployment.packageDir("zwebaideployjson")), CatalogResult::Ok);
    EXPECT_EQ(text, "");
}

// Whatever path the reader takes for a file, its text is the one a text-mode
// stream reads: the mark dropped, the line ends translated, the rest as
// decoded and encoded again as UTF-8.
TEST_F(ResourceCatalogTest, ReadConfigFileGivesWhatATextStreamReads)
{
    // The rows differ in their byte-order mark, line ends and validity. The UTF-16 row gives its
    // length, 2 bytes of mark and 6 characters of 2 bytes, because the zero bytes would otherwise
    // cut it short.
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"ASCII with both line ends", "QUJD\r\nREVG\n"},
        {"UTF-8 mark before ASCII", "\xEF\xBB\xBFQUJD\r\nREVG\n"},
        {"UTF-8 mark alone", "\xEF\xBB\xBF"},
        {"UTF-8 mark before non-ASCII text", "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9\r\n"},
        {"a second mark is text", "\xEF\xBB\xBF\xEF\xBB\xBFQUJD"},
        {"UTF-16 mark before UTF-16 text", QByteArray("\xFF\xFEQ\0U\0J\0D\0\r\0\n\0", 14)},
        {"invalid UTF-8 without a mark", "QU\xFFJD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        deployment.writeConfigText(c.bytes);
        // QBuffer needs a pointer to a modifiable array, which the const row cannot give, and it
        // does not own that array, so the copy has to outlive the buffer.
        QByteArray bytes = c.bytes;
        QBuffer buffer(&bytes);
        // The Text flag makes the device translate the line ends, so the stream reads as it would
        // from a file opened in text mode.
        ASSERT_TRUE(buffer.open(QIODevice::ReadOnly | QIODevice::Text));
        QTextStream stream(&buffer);
        // The expected text is computed from the same bytes, not written out, so a row holds for
        // whatever the stream makes of a mark or an invalid byte.
        const std::string expected = stream.readAll().toStdString();
        std::string text;
        ASSERT_EQ(catalog.ReadConfigFile(text, deployment.packageDir("zwebaideployjson")), CatalogResult::Ok);
        EXPECT_EQ(text, expected);
    }
}

} // namespace
