// The openvino rule under one value of the per-user "openvinoStatus" setting.
// The status is read once per process, so ctest runs this binary once per
// value, named by OVRA_TEST_OPENVINO_STATUS ("absent" leaves it unset;
// "first-read" runs only the test of when the status is read).
#include "catalog/ResourceCatalog.h"

#include "TestDeployment.h"

#include <gtest/gtest.h>

namespace {

// An unset variable counts as "absent", so running the binary by hand tests the case without a
// setting.
QString statusUnderTest() { return qEnvironmentVariable("OVRA_TEST_OPENVINO_STATUS", "absent"); }

// Only the value 1 makes openvino resources use their default entry; "absent" and other values are
// expected to keep the architecture's own.
bool selectsDefault() { return statusUnderTest() == "1"; }

// Run configuration and package names differ between the entries, so a result shows which one was
// picked. "ov-arch-only" lacks a default entry, and "tnn-both" has one that its engine should not
// use.
const char kCatalog[] = R"({
  "ov-both": {"windows": {
      "x86": {"engine": "openvino", "runtimeconfig": "arch.json", "resource": ["ov-x86"]},
      "default": {"engine": "openvino", "runtimeconfig": "default.json", "resource": ["ov-default"]}}},
  "ov-arch-only": {"windows": {
      "x86": {"engine": "openvino", "runtimeconfig": "arch.json", "resource": ["ov-x86"]}}},
  "tnn-both": {"windows": {
      "x86": {"engine": "tnn", "runtimeconfig": "arch.json", "resource": ["tnn-x86"]},
      "default": {"engine": "tnn", "runtimeconfig": "default.json", "resource": ["tnn-default"]}}}
})";

// First in the file, so that in its own run no lookup precedes it.
TEST(OpenvinoStatusFirstReadTest, LookupsOfOtherEnginesLeaveTheStatusUnreadUntilAnOpenvinoLookup)
{
    if (statusUnderTest() != "first-read")
        GTEST_SKIP() << "needs a process of its own, with no lookup before it";
    ovratest::TestDeployment deployment;
    // Starts at 0 so that a premature read would show: had the tnn lookup fixed the status at 0,
    // the value 1 set later would go unnoticed and "ov-arch-only" would be found.
    deployment.setSetting("ovradeploy/openvinoStatus", 0);
    ResourceCatalog catalog;
    ASSERT_EQ(catalog.ParseCatalog(kCatalog), CatalogResult::Ok);
    ResourceEntry tnn;
    ASSERT_TRUE(catalog.FindEntry("tnn-both", tnn));

    // Set before the first openvino lookup: that lookup reads it.
    deployment.setSetting("ovradeploy/openvinoStatus", 1);
    ResourceEntry archOnly;
    EXPECT_FALSE(catalog.FindEntry("ov-arch-only", archOnly)) << "status 1 leaves no entry without a default one";
    ResourceEntry both;
    ASSERT_TRUE(catalog.FindEntry("ov-both", both));
    EXPECT_EQ(both.runtimeConfig, "default.json");
}

class OpenvinoStatusTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no fixture test performs a
        // lookup in the first-read run.
        if (statusUnderTest() == "first-read")
            GTEST_SKIP() << "this run tests only when the status is read";
        // For "absent" nothing is written, which leaves the key missing rather than empty.
        if (statusUnderTest() != "absent")
            deployment.setSetting("ovradeploy/openvinoStatus", statusUnderTest());
        ASSERT_EQ(catalog.ParseCatalog(kCatalog), CatalogResult::Ok);
    }

    ovratest::TestDeployment deployment;
    ResourceCatalog catalog;
};

TEST_F(OpenvinoStatusTest, OpenvinoResourceUsesItsDefaultEntryOnlyUnderStatusOne)
{
    SCOPED_TRACE("openvinoStatus " + statusUnderTest().toStdString());
    ResourceEntry entry;
    ASSERT_TRUE(catalog.FindEntry("ov-both", entry));
    EXPECT_EQ(entry.runtimeConfig, selectsDefault() ? "default.json" : "arch.json");
    EXPECT_EQ(entry.packages, std::vector<std::string>{selectsDefault() ? "ov-default" : "ov-x86"});

    ResourceEntry archOnly;
    // Under status 1 the x86 entry does not stand in for the missing default one: the lookup fails
    // and leaves the packages empty. Under the others it succeeds with "ov-x86".
    EXPECT_EQ(catalog.FindEntry("ov-arch-only", archOnly), !selectsDefault());
    EXPECT_EQ(archOnly.packages.empty(), selectsDefault());
}

// The resource has a default entry as well, so under status 1 a rule applied to every engine would
// give "default.json" here.
TEST_F(OpenvinoStatusTest, OtherEnginesIgnoreTheStatus)
{
    ResourceEntry entry;
    ASSERT_TRUE(catalog.FindEntry("tnn-both", entry));
    EXPECT_EQ(entry.name, "tnn-both");
    EXPECT_EQ(entry.runtimeConfig, "arch.json");
    EXPECT_EQ(entry.engine, EngineKind::Tnn);
    EXPECT_EQ(entry.packages, std::vector<std::string>{"tnn-x86"});
}

TEST_F(OpenvinoStatusTest, ChangingTheSettingLaterChangesNothingInThisProcess)
{
    ResourceEntry before;
    ASSERT_TRUE(catalog.FindEntry("ov-both", before));
    // The lookup above has already fixed the status, so the setting is now turned the other way: 1
    // becomes 0, anything else becomes 1. With "absent", for example, both lookups must give
    // "arch.json".
    deployment.setSetting("ovradeploy/openvinoStatus", selectsDefault() ? 0 : 1);
    // A fresh catalogue shows that the status is kept for the process and not merely in the first
    // object.
    ResourceCatalog another;
    ASSERT_EQ(another.ParseCatalog(kCatalog), CatalogResult::Ok);
    ResourceEntry after;
    ASSERT_TRUE(another.FindEntry("ov-both", after));
    EXPECT_EQ(after.runtimeConfig, before.runtimeConfig);
}

} // namespace
