// GetResourcePaths: answers from what is installed, as OLE Automation
// strings the caller frees.
#include "KitTestSupport.h"

#include "EventLoopWait.h"
#include "HeldMount.h"
#include "TestDeployment.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using ovratest::ManagerRef;

// Only "two" names two different packages and a run configuration that SetUp writes. The other
// entries each bring one special case: a repeated package, a file that is not there, an empty file
// name, or another architecture.
const char kCatalog[] = R"({
  "two":     {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "two.json", "resource": ["pa", "pb"]}}},
  "twice":   {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "two.json", "resource": ["pa", "pa"]}}},
  "noconfig":{"windows": {"x86": {"engine": "tnn", "runtimeconfig": "absent.json", "resource": ["pa"]}}},
  "emptycfg":{"windows": {"x86": {"engine": "tnn", "runtimeconfig": "", "resource": ["pa"]}}},
  "arm":     {"windows": {"arm64": {"engine": "tnn", "runtimeconfig": "arm.json", "resource": ["parm"]}}}
})";

// Copies the elements out and leaves the array itself to the caller, who still has to destroy it.
std::vector<QString> readArray(SAFEARRAY* array)
{
    std::vector<QString> out;
    // Start at -1 so that a call that fails to set a bound cannot pass as the expected lower bound
    // of 0.
    LONG lower = -1;
    LONG upper = -1;
    EXPECT_EQ(SafeArrayGetLBound(array, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    // The upper bound is inclusive: two folders give bounds 0 and 1, and an empty array gives 0
    // and -1, which skips the loop.
    for (LONG i = lower; i <= upper; ++i) {
        BSTR element = nullptr;
        EXPECT_EQ(SafeArrayGetElement(array, &i, &element), S_OK);
        out.push_back(QString::fromUtf16(element, static_cast<int>(SysStringLen(element))));
        SysFreeString(element);
    }
    return out;
}

class ResourcePathsTest : public testing::Test {
protected:
    void SetUp() override
    {
        deployment.writeCatalog(kCatalog);
        deployment.writeRunConfig("two.json");
    }

    // Calls GetResourcePaths; on success reads and frees both results.
    bool query(ManagerRef& manager, const char* name)
    {
        // The marker pointers are never dereferenced; they only show whether the call wrote to its
        // outputs. Null could not tell an untouched output from one that was cleared.
        SAFEARRAY* array = sentinelArray();
        BSTR path = sentinelPath();
        const bool ok = manager->GetResourcePaths(name, &array, &path);
        if (!ok) {
            EXPECT_EQ(array, sentinelArray()) << "outputs must stay untouched on failure";
            EXPECT_EQ(path, sentinelPath());
            return false;
        }
        // Both results are copied into the fixture before they are freed. A failed query leaves
        // folders and runConfig as the previous success set them.
        folders = readArray(array);
        runConfig = QString::fromUtf16(path, static_cast<int>(SysStringLen(path)));
        EXPECT_EQ(SafeArrayDestroy(array), S_OK);
        SysFreeString(path);
        return true;
    }

    static SAFEARRAY* sentinelArray() { return reinterpret_cast<SAFEARRAY*>(0x10); }
    static BSTR sentinelPath() { return reinterpret_cast<BSTR>(0x20); }
    QString native(const QString& path) const { return QDir::toNativeSeparators(path); }

    ovratest::TestDeployment deployment;
    std::vector<QString> folders;
    QString runConfig;
};

TEST_F(ResourcePathsTest, InstalledResourceYieldsFoldersInCatalogueOrderAndItsRunConfiguration)
{
    deployment.installPackage("pa");
    deployment.installPackage("pb");
    ManagerRef manager;
    ASSERT_TRUE(query(manager, "two"));
    EXPECT_EQ(folders, (std::vector<QString>{native(deployment.packageDir("pa")), native(deployment.packageDir("pb"))}));
    const QString sep = QDir::separator();
    EXPECT_EQ(runConfig, deployment.packageDir("zwebaideployjson") + sep + "runconfig" + sep + "two.json");
}

TEST_F(ResourcePathsTest, PackageListedTwiceYieldsTwoEqualFolders)
{
    deployment.installPackage("pa");
    ManagerRef manager;
    ASSERT_TRUE(query(manager, "twice"));
    EXPECT_EQ(folders, (std::vector<QString>{native(deployment.packageDir("pa")), native(deployment.packageDir("pa"))}));
}

TEST_F(ResourcePathsTest, FailuresLeaveTheOutputsUntouched)
{
    deployment.installPackage("pa"); // "pb" is missing
    ManagerRef manager;
    const std::pair<const char*, const char*> cases[] = {
        {"one package folder missing", "two"},
        {"run-configuration file missing", "noconfig"},
        {"name not in the catalogue", "three"},
        {"other architecture's entry", "arm"},
        {"empty name", ""},
    };
    // query() itself checks that the outputs kept their markers, so each row tests both the
    // refusal and the untouched outputs.
    for (const auto& [what, name] : cases) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(query(manager, name));
    }
    // A package that is a file, not a folder, is not installed.
    QFile file(deployment.packageDir("pb"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(query(manager, "two"));
}

TEST_F(ResourcePathsTest, NullArgumentsYieldFalse)
{
    // With both packages in place "two" would be answered, so only the null argument can cause the
    // refusal.
    deployment.installPackage("pa");
    deployment.installPackage("pb");
    ManagerRef manager;
    SAFEARRAY* array = nullptr;
    BSTR path = nullptr;
    // Each call nulls one argument and keeps the other two valid. The valid outputs start as null
    // and must still be null after all three calls.
    EXPECT_FALSE(manager->GetResourcePaths(nullptr, &array, &path));
    EXPECT_FALSE(manager->GetResourcePaths("two", nullptr, &path));
    EXPECT_FALSE(manager->GetResourcePaths("two", &array, nullptr));
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(path, nullptr);
}

// An empty name resolves to the folder itself, which shows as a trailing separator. The answer
// still depends on that folder existing: once it is removed, the same query fails.
TEST_F(ResourcePathsTest, EmptyRunConfigurationNameNamesTheRunconfigFolder)
{
    deployment.installPackage("pa");
    ManagerRef manager;
    ASSERT_TRUE(query(manager, "emptycfg")); // runconfig/ exists: two.json is in it
    EXPECT_TRUE(runConfig.endsWith(QString("runconfig") + QDir::separator()));
    QDir(deployment.packageDir("zwebaideployjson") + "/runconfig").removeRecursively();
    EXPECT_FALSE(query(manager, "emptycfg"));
}

TEST_F(ResourcePathsTest, RunConfigurationNameThatLeavesTheRunconfigFolderIsRefused)
{
    // Every file named here exists, so only the name decides the answer.
    deployment.installPackage("pa");
    // These two names look close to the refused ones but stay inside the folder, so they guard
    // against a check that merely searches for dots or slashes.
    deployment.writeRunConfig("nested/inside.json");
    deployment.writeRunConfig("..dots.json");
    const QString outside = deployment.dir() + "/outside.txt";
    QFile file(outside);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    struct Row {
        const char* what;
        std::string runtimeConfig;
        bool answered;
    };
    // The third row goes into nested, back to runconfig, then up to its parent, so it leaves the
    // folder although it starts by going down.
    const Row rows[] = {
        {"the catalogue itself, one folder up", "../config.json", false},
        {"another package's folder", "../../pa", false},
        {"down and back up further", "nested/../../config.json", false},
        {"absolute path", outside.toStdString(), false},
        {"a file in a sub-folder", "nested/inside.json", true},
        {"a name that only starts with two dots", "..dots.json", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        deployment.writeCatalog(R"({"r": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": ")" + row.runtimeConfig
                                + R"(", "resource": ["pa"]}}}})");
        ManagerRef manager;
        EXPECT_EQ(query(manager, "r"), row.answered) << runConfig.toStdString();
        if (row.answered) {
            EXPECT_TRUE(runConfig.endsWith(QString::fromStdString(row.runtimeConfig)));
        }
    }
}

TEST_F(ResourcePathsTest, RemovedPackageIsNoticedAtTheNextQuery)
{
    deployment.installPackage("pa");
    deployment.installPackage("pb");
    ManagerRef manager;
    ASSERT_TRUE(query(manager, "two"));
    // The manager has already answered once with pb present, so a remembered result would show
    // here as a wrong success.
    deployment.removePackage("pb");
    EXPECT_FALSE(query(manager, "two"));
}

TEST_F(ResourcePathsTest, NonAsciiNamesAndPackagesRoundTrip)
{
    deployment.writeCatalog(R"({"mod\u00e8le": {"windows": {"x86":
        {"engine": "tnn", "runtimeconfig": "\u00e9t\u00e9.json", "resource": ["paquet \u00e9"]}}}})");
    deployment.writeRunConfig(QString::fromUtf8("\xC3\xA9t\xC3\xA9.json"));
    deployment.installPackage(QString::fromUtf8("paquet \xC3\xA9"));
    ManagerRef manager;
    ASSERT_TRUE(query(manager, "mod\xC3\xA8le"));
    EXPECT_EQ(folders, std::vector<QString>{native(deployment.packageDir(QString::fromUtf8("paquet \xC3\xA9")))});
    EXPECT_TRUE(runConfig.endsWith(QString::fromUtf8("\xC3\xA9t\xC3\xA9.json")));
}

// A query stuck in the test of a package folder (a hung network mount)
// must hold up only itself: SetArchitecture, which takes the catalogue for
// writing, and every query and load queued behind it go on.
TEST_F(ResourcePathsTest, QueryStuckOnAHungFolderHoldsNoLockOthersWaitFor)
{
    deployment.installPackage("pb");
    const QString hung = deployment.packageDir("pa");
    ASSERT_TRUE(QDir().mkpath(hung));
    ovratest::HeldMount mount(hung);
    if (!mount.mounted())
        GTEST_SKIP() << mount.whyNot().toStdString();
    ManagerRef manager;
    ASSERT_TRUE(query(manager, "two")) << "the mounted folder counts as installed";

    // Holding starts only after the query above, which would otherwise block this thread.
    mount.hold();
    std::atomic<bool> stuckAnswer{false};
    std::thread stuck([&] {
        SAFEARRAY* array = nullptr;
        BSTR path = nullptr;
        stuckAnswer = manager->GetResourcePaths("two", &array, &path);
        if (stuckAnswer) {
            (void)SafeArrayDestroy(array);
            SysFreeString(path);
        }
    });
    // Waits until the first query is inside the folder test, so that SetArchitecture meets it
    // there and not before or after.
    const bool held = mount.waitForHeldQuery(10000);
    std::atomic<bool> switched{false};
    std::atomic<bool> returned{false};
    std::thread other([&] {
        switched = manager->SetArchitecture("x86");
        returned = true;
    });
    // Bounded, so a blocked SetArchitecture ends in a failed expectation and not in a hang.
    const bool otherDone = ovratest::waitUntil([&] { return returned.load(); }, 5000);
    // Released before the joins, since the stuck thread cannot finish while the hold lasts. The
    // assertions come after the joins because an early return with a joinable std::thread would
    // end the process.
    mount.release();
    stuck.join();
    other.join();
    ASSERT_TRUE(held) << "the query never reached the folder's test";
    EXPECT_TRUE(otherDone) << "SetArchitecture waited for a query's file-system test";
    EXPECT_TRUE(switched);
    EXPECT_TRUE(stuckAnswer);
}

} // namespace
