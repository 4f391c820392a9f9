// A host process without a QCoreApplication: no download object can exist,
// and Qt delivers no queued call in such a process, so no answer can arrive.
// What must hold: the calls return their documented results, nothing waits
// for a download that never started, and the next request tries again.
// This binary has its own main(), since the usual one makes an application
// object.
#include "delivery/OvraResourceDownload.h"
#include "kit/IOvraResourceManager.h"
#include "kit/OvraResourceManager.h"

#include "QtMessageGuard.h"
#include "KitTestSupport.h"
#include "LogCapture.h"
#include "RecordingCallback.h"
#include "TestDeployment.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

using ovratest::RecordingCallback;

TEST(NoApplicationTest, ConfigurationDownloadThatCannotStartAnswersTheRequestAndIsRetried)
{
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    ovratest::TestDeployment deployment; // no configuration package
    RecordingCallback callback;
    OvraResourceManager* manager = ovratest::createManager();
    ovratest::LogCapture log("ovra.delivery");
    EXPECT_EQ(manager->LoadResource("A", &callback), OVRA_S_CONFIG_DOWNLOAD_NOT_STARTED);
    EXPECT_TRUE(log.contains("no download object: the configuration package cannot be fetched"))
        << log.lines().join('\n').toStdString();
    EXPECT_FALSE(manager->isConfigDownloading()) << "a later request must try again";
    EXPECT_EQ(manager->parkedRequestCount(), 0u) << "nothing is left waiting for a download that never started";
    EXPECT_EQ(manager->LoadResource("A", &callback), OVRA_S_CONFIG_DOWNLOAD_NOT_STARTED);
    EXPECT_EQ(manager->parkedRequestCount(), 0u);
    EXPECT_EQ(manager->Release(), 0u);
    EXPECT_EQ(OvraResourceDownload::instance(), nullptr);
}

TEST(NoApplicationTest, RequestThatCannotBeHandedOverIsAnsweredWithFailure)
{
    ovratest::TestDeployment deployment;
    deployment.writeCatalog(R"({"A": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r.json",
        "resource": ["pa"]}}}})");
    deployment.writeRunConfig("r.json");
    deployment.installPackage("pa");
    RecordingCallback callback;
    OvraResourceManager* manager = ovratest::createManager();
    ovratest::LogCapture log("ovra.delivery");
    EXPECT_EQ(manager->LoadResource("A", &callback), S_OK);
    EXPECT_TRUE(log.contains("no download object; answering A with failure")) << log.lines().join('\n').toStdString();
    EXPECT_EQ(manager->LoadResource(nullptr, &callback), E_FAIL);

    // Path queries need no application object.
    SAFEARRAY* folders = nullptr;
    BSTR path = nullptr;
    ASSERT_TRUE(manager->GetResourcePaths("A", &folders, &path));
    SafeArrayDestroy(folders);
    SysFreeString(path);
    EXPECT_EQ(manager->Release(), 0u);
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    ovratest::QtMessageGuard::install();
    const int result = RUN_ALL_TESTS();
    return ovratest::QtMessageGuard::warningsOutsideTests() > 0 ? 1 : result;
}
