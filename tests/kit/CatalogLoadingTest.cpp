// Loading the encrypted catalogue into a manager: at construction and on
// every SetArchitecture, with its failure results.
#include "KitTestSupport.h"

#include "LogCapture.h"
#include "TestDeployment.h"

#include <QFile>

#include <climits>
#include <functional>

namespace {

using ovratest::ManagerRef;

// Drives a manager through catalogue loads, good and broken, and judges the outcome by whether
// GetResourcePaths still answers for "r". The two architectures list different packages, so the
// folder that comes back tells which entries were loaded. The fixture installs both packages and
// the run configuration but no catalogue; a test writes that itself, before or after making the
// manager, because the files are read at construction and again on SetArchitecture.
const char kCatalog[] = R"({
  "r": {"windows": {
     "x86":   {"engine": "tnn", "runtimeconfig": "r.json", "resource": ["px86"]},
     "arm64": {"engine": "tnn", "runtimeconfig": "r.json", "resource": ["parm"]}}}
})";

class CatalogLoadingTest : public testing::Test {
protected:
    void SetUp() override
    {
        deployment.writeRunConfig("r.json");
        deployment.installPackage("px86");
        deployment.installPackage("parm");
    }

    // Tells whether "r" can be looked up, and appends its first folder to the vector when one is
    // given. Since it appends, folders[0] and folders[1] in a test belong to the first and second
    // successful call.
    static bool found(ManagerRef& manager, std::vector<QString>* folders = nullptr)
    {
        SAFEARRAY* array = nullptr;
        BSTR path = nullptr;
        if (!manager->GetResourcePaths("r", &array, &path))
            return false;
        LONG i = 0;
        BSTR first = nullptr;
        EXPECT_EQ(SafeArrayGetElement(array, &i, &first), S_OK);
        if (folders)
            folders->push_back(QString::fromUtf16(first));
        // SafeArrayGetElement hands out a copy of the string, so it is freed apart from the array
        // that holds the original.
        SysFreeString(first);
        SafeArrayDestroy(array);
        SysFreeString(path);
        return true;
    }

    ovratest::TestDeployment deployment;
};

TEST_F(CatalogLoadingTest, ManagerWithoutCatalogueIsMadeAndALaterReloadMakesLookupsWork)
{
    ManagerRef manager; // configuration package not installed yet
    EXPECT_FALSE(found(manager));
    EXPECT_FALSE(manager->SetArchitecture("x86"));
    // Written after the manager was made, so it is the SetArchitecture call below that brings it
    // in.
    deployment.writeCatalog(kCatalog);
    EXPECT_TRUE(manager->SetArchitecture("x86"));
    EXPECT_TRUE(found(manager));
}

TEST_F(CatalogLoadingTest, SetArchitectureSelectsTheEntriesOfThatKey)
{
    deployment.writeCatalog(kCatalog);
    ManagerRef manager;
    std::vector<QString> folders;
    // No architecture has been chosen yet; the px86 folder expected below shows that a new manager
    // starts with the x86 entries.
    ASSERT_TRUE(found(manager, &folders));
    ASSERT_TRUE(manager->SetArchitecture("arm64"));
    ASSERT_TRUE(found(manager, &folders));
    EXPECT_TRUE(folders[0].endsWith("px86"));
    EXPECT_TRUE(folders[1].endsWith("parm"));
    EXPECT_EQ(manager->catalogArchitecture(), "arm64");
}

TEST_F(CatalogLoadingTest, EmptyArchitectureReloadsUnderTheCurrentKey)
{
    deployment.writeCatalog(kCatalog);
    ManagerRef manager;
    ASSERT_TRUE(manager->SetArchitecture("arm64"));
    EXPECT_TRUE(manager->SetArchitecture(""));
    EXPECT_EQ(manager->catalogArchitecture(), "arm64");
    std::vector<QString> folders;
    ASSERT_TRUE(found(manager, &folders));
    EXPECT_TRUE(folders[0].endsWith("parm"));
}

TEST_F(CatalogLoadingTest, KeyWithoutEntriesSucceedsWithAnEmptyCatalogue)
{
    deployment.writeCatalog(kCatalog);
    ManagerRef manager;
    // A key that the catalogue lacks is not a loading failure: the call succeeds, and lookups then
    // find nothing.
    EXPECT_TRUE(manager->SetArchitecture("mips"));
    EXPECT_FALSE(found(manager));
}

TEST_F(CatalogLoadingTest, EveryReadingFailureEmptiesTheCatalogueFailsSetArchitectureAndSaysWhy)
{
    // Kept so that each round can restore the key file, which one case deletes and another
    // overwrites.
    const QByteArray goodKey = "[catalog]\nkey=" + deployment.key().toHex() + "\niv=" + deployment.iv().toHex() + "\n";
    const char* const unreadable = "is missing or unreadable";
    const char* const noKey = "no readable key file";
    const char* const noDecryption = "does not decrypt";
    const char* const badContent = "is empty, not JSON, or not an object";
    struct Case {
        const char* what;
        std::function<void()> breakIt;
        const char* logged; // in the ovra.catalog debug line
    };
    const Case cases[] = {
        {"configuration package removed", [&] { deployment.removePackage("zwebaideployjson"); }, unreadable},
        {"config.json not Base64", [&] { deployment.writeConfigText("not base64 at all!"); }, noDecryption},
        {"encrypted under another key",
         [&] {
             deployment.writeConfigText(ovratest::TestDeployment::encrypt(QByteArray(32, 'k'), deployment.iv(), "{}"));
         },
         noDecryption},
        {"encrypted under another key whose padding fits by chance",
         [&] {
             // Here the padding check alone would accept the wrong key, yet the result must still
             // be reported as a decryption failure, not as bad content.
             deployment.writeConfigText(ovratest::TestDeployment::encryptUnderAKeyWhosePaddingFits(
                 deployment.key(), deployment.iv(), kCatalog));
         },
         noDecryption},
        {"decrypts to text that is not JSON",
         [&] { deployment.writeConfigText(ovratest::TestDeployment::encrypt(deployment.key(), deployment.iv(), "{")); },
         badContent},
        {"decrypts to an array", [&] { deployment.writeCatalog("[1, 2]"); }, badContent},
        {"decrypts to nothing", [&] { deployment.writeCatalog(""); }, badContent},
        {"key file missing", [&] { QFile::remove(deployment.keyFile()); }, noKey},
        {"key file malformed", [&] { deployment.writeKeyFileText("[catalog]\nkey=00\niv=11\n"); }, noKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the previous case. The run configuration is written again too, because it lives
        // in the configuration package that the first case removes.
        deployment.writeKeyFileText(goodKey);
        deployment.writeCatalog(kCatalog);
        deployment.writeRunConfig("r.json");
        ManagerRef manager;
        // Proves the catalogue was loaded before the damage, so the failed lookup further down
        // means it was emptied, not that it never worked.
        ASSERT_TRUE(found(manager));
        c.breakIt();
        // Starts after the manager's own first load, so the single line counted below comes from
        // the failed reload.
        ovratest::LogCapture log("ovra.catalog");
        EXPECT_FALSE(manager->SetArchitecture("x86"));
        EXPECT_FALSE(found(manager));
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.logged))) << log.lines().join('\n').toStdString();
        EXPECT_EQ(log.lines().size(), 1) << "one line per failed reload";
    }
}

TEST_F(CatalogLoadingTest, CatalogueWithCrLfLineBreaksInItsBase64Loads)
{
    QByteArray text = ovratest::TestDeployment::encrypt(deployment.key(), deployment.iv(), kCatalog);
    // The decoder has to skip both the carriage return and the line feed.
    text.replace("\n", "\r\n");
    deployment.writeConfigText(text);
    ManagerRef manager;
    EXPECT_TRUE(found(manager));
}

TEST_F(CatalogLoadingTest, SetArchitectureWithNullIsRefused)
{
    deployment.writeCatalog(kCatalog);
    ManagerRef manager;
    // Unlike a failed read, a null argument leaves the loaded catalogue in place, as the lookup
    // after it shows.
    EXPECT_FALSE(manager->SetArchitecture(nullptr));
    EXPECT_TRUE(found(manager));
}

TEST_F(CatalogLoadingTest, SetLoadModeStoresAnyValueUnchanged)
{
    ManagerRef manager;
    EXPECT_EQ(manager->currentLoadMode(), OvraModelLoadDownloadAllowed);
    // Negative numbers and both 32-bit limits are included, so any clamping or narrowing of the
    // stored value would show.
    for (int32_t mode : {1, 0, 5, -1, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(mode);
        manager->SetLoadMode(static_cast<OvraModelLoadMode>(mode));
        EXPECT_EQ(static_cast<int32_t>(manager->currentLoadMode()), mode);
    }
}

} // namespace
