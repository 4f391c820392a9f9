// A host that asks for a resource before it has made its QCoreApplication,
// and makes it afterwards: once the application object exists, loads must
// work, whatever was asked before. This binary has its own main(), which
// makes no application object; the test makes it halfway through.
#include "delivery/OvraResourceDownload.h"
#include "kit/IOvraResourceManager.h"
#include "kit/OvraResourceManager.h"

#include "EventLoopWait.h"
#include "KitTestSupport.h"
#include "QtMessageGuard.h"
#include "RecordingCallback.h"
#include "TestDeployment.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using ovratest::RecordingCallback;

TEST(LateApplicationTest, LoadsWorkOnceTheApplicationObjectExists)
{
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    ovratest::TestDeployment deployment;
    RecordingCallback early;
    {
        // Without the configuration package: the download cannot start yet.
        ovratest::ManagerRef manager;
        EXPECT_EQ(manager->LoadResource("A", &early), S_FALSE);
        EXPECT_EQ(OvraResourceDownload::instance(), nullptr);
    }

    deployment.writeCatalog(R"({"A": {"windows": {"x86": {"engine": "tnn", "runtimeconfig": "r.json",
        "resource": ["pa"]}}}})");
    deployment.writeRunConfig("r.json");
    deployment.installPackage("pa");

    int argc = 1;
    char arg0[] = "late_application_test";
    char* argv[] = {arg0, nullptr};
    auto app = std::make_unique<QCoreApplication>(argc, argv);

    ASSERT_NE(OvraResourceDownload::instance(), nullptr);
    RecordingCallback late;
    {
        ovratest::ManagerRef manager;
        ASSERT_EQ(manager->LoadResource("A", &late), S_OK);
        ASSERT_TRUE(ovratest::waitUntil([&] { return late.answerCount() == 1; }));
    }
    const ovratest::RecordedAnswer answer = late.answer(0);
    EXPECT_TRUE(answer.success);
    ASSERT_EQ(answer.paths.size(), 1u);
    EXPECT_EQ(answer.paths[0], QDir::toNativeSeparators(deployment.packageDir("pa")));
    EXPECT_EQ(answer.thread, app->thread());
    ovratest::drainEvents();
    EXPECT_EQ(late.extraRefs(), 0);
    EXPECT_EQ(early.extraRefs(), 0) << "the request parked before the application existed was let go";
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    ovratest::QtMessageGuard::install();
    const int result = RUN_ALL_TESTS();
    return ovratest::QtMessageGuard::warningsOutsideTests() > 0 ? 1 : result;
}
