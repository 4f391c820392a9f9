// Bad input from a host, through the manager's interface. The answers:
//  - Resource names are looked up as bytes. GetResourcePaths finds exactly
//    the entry whose key has the same bytes (a catalogue may hold keys that
//    are not UTF-8) and nothing else: names that differ only in or after an
//    invalid byte, or decode to the same text, never share an entry. A name
//    no entry has is "not found" (false). A name of a megabyte is a name.
//  - LoadResource accepts any non-empty name (S_OK) and answers it once, in
//    the thread that asked: with the entry's folders when found, with failure
//    otherwise. On the application thread the answer carries the request's
//    bytes; from any other thread the name arrives decoded through UTF-16, so
//    each invalid byte reads as U+FFFD there (the answer still belongs to its
//    own callback and has its own outcome).
//  - SetArchitecture with a key of a megabyte or with invalid bytes takes the
//    key as given and reloads (true): lookups then find the entries under
//    exactly that key, usually none. An empty key keeps the key in force.
//  - SetLoadMode keeps values outside the enumeration; they act as "download
//    allowed", also for requests parked while the catalogue is fetched.
//  - A request without a callback may come from a thread that ends at once,
//    without ever running an event loop: it is carried out, and nothing of it
//    stays with that thread. A configuration download it starts still ends
//    for everyone waiting on it.
// And one from the deployment's catalogue: a package name with a NUL inside
// names no folder. Path queries say "not installed", and loads fail without
// fetching the package named by the bytes before the NUL.
#include "delivery/OvraResourceDownload.h"
#include "kit/IOvraResourceManager.h"
#include "kit/OvraResourceManager.h"

#include "EventLoopWait.h"
#include "KitTestSupport.h"
#include "RecordingCallback.h"
#include "ScriptedPackageSource.h"
#include "TestDeployment.h"
#include "TestThreads.h"
#include "host/ZPluginLoader.h"
#include "ovraoleauto.h"

#include <QDir>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ovratest::RecordingCallback;
using ovratest::RequestThread;
using ovratest::ScriptedPackageSource;
using ovratest::ThreadKind;
using Answer = ScriptedPackageSource::Answer;
using Timing = ScriptedPackageSource::Timing;

const char kConfig[] = "zwebaideployjson";
const std::string kMegabyte(1 << 20, 'M');
const std::string kInvalidA = "\xFF" "A";
const std::string kInvalidB = "\xFF" "B";
const std::string kTruncated = "\xE2\x82" "A"; // a three-byte sequence cut short

std::string entry(const std::string& package)
{
    return R"({"engine": "tnn", "runtimeconfig": "r.json", "resource": [")" + package + R"("]})";
}

// Keys with raw bytes (jsoncpp keeps them as they are) and a key of a megabyte.
std::string catalogJson()
{
    return "{\"" + kInvalidA + "\": {\"windows\": {\"x86\": " + entry("pinvalid-a") + "}}, \"" + kInvalidB +
           "\": {\"windows\": {\"x86\": " + entry("pinvalid-b") + "}}, \"" + kTruncated +
           "\": {\"windows\": {\"x86\": " + entry("ptruncated") + "}}, \"" + kMegabyte +
           "\": {\"windows\": {\"x86\": " + entry("pmega") + "}}, \"" + "plain" +
           "\": {\"windows\": {\"x86\": " + entry("pplain") + ", \"" + kMegabyte + "\": " + entry("pmega-arch") +
           ", \"\xFF\": " + entry("pinvalid-arch") + "}}, \"nul\": {\"windows\": {\"x86\": " +
           entry("pplain\\u0000x") + "}}}";
}

class HostInputTest : public testing::Test {
protected:
    void SetUp() override
    {
        deployment.writeCatalog(catalogJson());
        deployment.writeRunConfig("r.json");
        for (const char* p : {"pinvalid-a", "pinvalid-b", "ptruncated", "pmega", "pplain", "pmega-arch", "pinvalid-arch"}) {
            deployment.installPackage(p);
            source.script(p, Answer::Success, Timing::Later);
        }
        manager = ovratest::createManager();
    }

    void TearDown() override
    {
        EXPECT_EQ(manager->Release(), 0u);
        EXPECT_TRUE(ovratest::waitUntil([&] { return ZPluginLoader::instancesAlive() == loadersAtStart; }));
        EXPECT_TRUE(ovratest::waitUntil([&] { return OvraResourceDownload::instance()->requestCount() == 0; }));
    }

    // The single folder GetResourcePaths names for `name`, "" when it says false.
    QString folderOf(const std::string& name)
    {
        SAFEARRAY* folders = nullptr;
        BSTR runConfig = nullptr;
        if (!manager->GetResourcePaths(name.c_str(), &folders, &runConfig))
            return QString();
        LONG upper = -1;
        EXPECT_EQ(SafeArrayGetUBound(folders, 1, &upper), S_OK);
        EXPECT_EQ(upper, 0);
        LONG index = 0;
        BSTR element = nullptr;
        EXPECT_EQ(SafeArrayGetElement(folders, &index, &element), S_OK);
        const QString folder = QString::fromUtf16(element, static_cast<int>(SysStringLen(element)));
        SysFreeString(element);
        EXPECT_EQ(SafeArrayDestroy(folders), S_OK);
        SysFreeString(runConfig);
        return folder;
    }

    QString folder(const char* package) const { return QDir::toNativeSeparators(deployment.packageDir(package)); }

    static bool settled(const RecordingCallback& c)
    {
        return ovratest::waitUntil([&] { return c.answerCount() == 1 && c.extraRefs() == 0; });
    }

    ovratest::TestDeployment deployment;
    ScriptedPackageSource source;
    OvraResourceManager* manager = nullptr;
    const int loadersAtStart = ZPluginLoader::instancesAlive();
};

struct NameCase {
    const char* what;
    std::string name;
    const char* package; // the entry's package, nullptr when no entry has the name
};

std::vector<NameCase> nameCases()
{
    return {
        {"invalid byte, then A", kInvalidA, "pinvalid-a"},
        {"same invalid byte, then B", kInvalidB, "pinvalid-b"},
        {"another invalid byte, same decoded text", "\xFE" "A", nullptr},
        {"the decoded text itself", "\xEF\xBF\xBD" "A", nullptr},
        {"cut-short sequence, then A", kTruncated, "ptruncated"},
        {"cut-short sequence alone", "\xE2\x82", nullptr},
        {"cut-short sequence, then B", "\xE2\x82" "B", nullptr},
        {"a megabyte", kMegabyte, "pmega"},
        {"a megabyte, then an invalid byte", kMegabyte + "\xFF", nullptr},
        {"a megabyte less one byte", kMegabyte.substr(1), nullptr},
    };
}

TEST_F(HostInputTest, PathQueriesFindExactlyTheEntryWithTheSameBytes)
{
    for (const NameCase& c : nameCases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(folderOf(c.name), c.package ? folder(c.package) : QString());
    }
}

TEST_F(HostInputTest, LoadsAreAnsweredOnceWithTheirOwnOutcomeOnEveryThread)
{
    for (const NameCase& c : nameCases()) {
        SCOPED_TRACE(c.what);
        RecordingCallback here;
        ASSERT_EQ(manager->LoadResource(c.name.c_str(), &here), S_OK);
        ASSERT_TRUE(settled(here));
        EXPECT_EQ(here.answer(0).name, c.name) << "the application thread answers with the request's bytes";
        EXPECT_EQ(here.answer(0).success, c.package != nullptr);
        if (c.package) {
            EXPECT_EQ(here.answer(0).paths, std::vector<QString>{folder(c.package)});
        }

        for (ThreadKind kind : {ThreadKind::QtWorker, ThreadKind::StdThread}) {
            SCOPED_TRACE(ovratest::toString(kind));
            RecordingCallback there;
            std::atomic<HRESULT> hr{-1};
            RequestThread worker(
                kind, [&] { hr = manager->LoadResource(c.name.c_str(), &there); },
                [&] { return there.answerCount() == 1 && there.extraRefs() == 0; });
            ASSERT_TRUE(worker.join());
            ASSERT_TRUE(worker.satisfied());
            EXPECT_EQ(hr.load(), S_OK);
            const auto a = there.answer(0);
            EXPECT_EQ(a.thread, worker.thread());
            EXPECT_EQ(a.name, QString::fromUtf8(c.name.data(), static_cast<int>(c.name.size())).toStdString());
            EXPECT_EQ(a.success, c.package != nullptr);
        }
    }
}

TEST_F(HostInputTest, ParkedRequestsWithBadNamesAreAnsweredWhenTheCatalogueArrives)
{
    deployment.removePackage(kConfig);
    ScriptedPackageSource::Script config;
    config.timing = Timing::Held;
    config.onSuccess = [&](const QString&) {
        deployment.writeCatalog(catalogJson());
        deployment.writeRunConfig("r.json");
    };
    source.script(kConfig, config);
    const std::vector<NameCase> cases = nameCases();
    std::vector<std::unique_ptr<RecordingCallback>> callbacks;
    for (const NameCase& c : cases) {
        callbacks.push_back(std::make_unique<RecordingCallback>());
        ASSERT_EQ(manager->LoadResource(c.name.c_str(), callbacks.back().get()), S_OK);
    }
    EXPECT_EQ(manager->parkedRequestCount(), cases.size());
    ASSERT_TRUE(ovratest::waitUntil([&] { return source.pending() == QStringList{kConfig}; }));
    source.release(kConfig);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_TRUE(settled(*callbacks[i]));
        EXPECT_EQ(callbacks[i]->answer(0).success, cases[i].package != nullptr);
    }
    EXPECT_EQ(manager->parkedRequestCount(), 0u);
}

TEST_F(HostInputTest, CataloguePackageNameWithANulIsRefusedByLoadsAsByPathQueries)
{
    EXPECT_EQ(folderOf("nul"), QString());
    RecordingCallback callback;
    ASSERT_EQ(manager->LoadResource("nul", &callback), S_OK);
    ASSERT_TRUE(settled(callback));
    EXPECT_FALSE(callback.answer(0).success);
    EXPECT_EQ(source.fetchCount("pplain"), 0) << "fetched the package named by the bytes before the NUL";
}

TEST_F(HostInputTest, RequestWithoutCallbackFromAThreadThatEndsAtOnceIsCarriedOut)
{
    // Installed configuration: the request goes straight to the download.
    deployment.removePackage("pplain");
    std::thread([&] { EXPECT_EQ(manager->LoadResource("plain", nullptr), S_OK); }).join();
    EXPECT_TRUE(ovratest::waitUntil([&] { return QDir(deployment.packageDir("pplain")).exists(); }));

    // Missing configuration: the ended thread's request starts its download,
    // and a later request from here waits for that download to end.
    deployment.removePackage("pplain");
    deployment.removePackage(kConfig);
    ScriptedPackageSource::Script config;
    config.timing = Timing::Held;
    config.onSuccess = [&](const QString&) {
        deployment.writeCatalog(catalogJson());
        deployment.writeRunConfig("r.json");
    };
    source.script(kConfig, config);
    std::thread([&] { EXPECT_EQ(manager->LoadResource("plain", nullptr), S_OK); }).join();
    RecordingCallback waiting;
    ASSERT_EQ(manager->LoadResource("plain", &waiting), S_OK);
    ASSERT_TRUE(ovratest::waitUntil([&] { return source.pending() == QStringList{kConfig}; }));
    EXPECT_EQ(source.fetchCount(kConfig), 1) << "one configuration download for both";
    source.release(kConfig);
    ASSERT_TRUE(settled(waiting)) << "the end of the configuration download went to the ended thread";
    EXPECT_TRUE(waiting.answer(0).success);
    EXPECT_FALSE(manager->isConfigDownloading());
    EXPECT_EQ(manager->parkedRequestCount(), 0u);
}

TEST_F(HostInputTest, ArchitectureKeysAreTakenAsGiven)
{
    struct Case {
        const char* what;
        std::string key;
        std::string keyInForce;
        const char* plainPackage; // what "plain" then resolves to, nullptr for nothing
    };
    const Case cases[] = {
        {"a megabyte", kMegabyte, kMegabyte, "pmega-arch"},
        {"empty after a megabyte", "", kMegabyte, "pmega-arch"},
        {"a megabyte less one byte", kMegabyte.substr(1), kMegabyte.substr(1), nullptr},
        {"an invalid byte", "\xFF", "\xFF", "pinvalid-arch"},
        {"the decoded text of that byte", "\xEF\xBF\xBD", "\xEF\xBF\xBD", nullptr},
        {"back to x86", "x86", "x86", "pplain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(manager->SetArchitecture(c.key.c_str()));
        EXPECT_EQ(manager->catalogArchitecture(), c.keyInForce);
        EXPECT_EQ(folderOf("plain"), c.plainPackage ? folder(c.plainPackage) : QString());
    }
}

TEST_F(HostInputTest, LoadModesOutsideTheEnumerationAllowDownloads)
{
    const int32_t modes[] = {2, 7, -1, INT32_MAX, INT32_MIN};
    for (const int32_t mode : modes) {
        SCOPED_TRACE(mode);
        deployment.removePackage("pplain");
        manager->SetLoadMode(static_cast<OvraModelLoadMode>(mode));
        const int before = source.fetchCount("pplain");

        RecordingCallback direct;
        ASSERT_EQ(manager->LoadResource("plain", &direct), S_OK);
        ASSERT_TRUE(settled(direct));
        EXPECT_TRUE(direct.answer(0).success);
        EXPECT_EQ(source.fetchCount("pplain") - before, 1);

        // Parked while the configuration package is fetched: the mode in
        // force when the request was made decides.
        deployment.removePackage("pplain");
        deployment.removePackage(kConfig);
        ScriptedPackageSource::Script config;
        config.timing = Timing::Held;
        config.onSuccess = [&](const QString&) {
            deployment.writeCatalog(catalogJson());
            deployment.writeRunConfig("r.json");
        };
        source.script(kConfig, config);
        RecordingCallback parked;
        ASSERT_EQ(manager->LoadResource("plain", &parked), S_OK);
        manager->SetLoadMode(OvraModelLoadInstalledOnly);
        ASSERT_TRUE(ovratest::waitUntil([&] { return source.pending() == QStringList{kConfig}; }));
        source.release(kConfig);
        ASSERT_TRUE(settled(parked));
        EXPECT_TRUE(parked.answer(0).success);
        EXPECT_EQ(source.fetchCount("pplain") - before, 2);
    }
}

} // namespace
