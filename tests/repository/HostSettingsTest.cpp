// The repository client as the host's settings make it: its logging, the
// settings read from the host's file, and the package source they give the
// process.
#include "RepoTestKit.h"

#include "EventLoopWait.h"
#include "QtMessageGuard.h"
#include "TestDeployment.h"

#include "HostRepositorySource.h"
#include "host/zpluginconfig.h"
#include "repository/core/RepositoryLog.h"
#include "repository/transport/RepositorySettings.h"

#include <gtest/gtest.h>

#include <functional>

using namespace repotest;

TEST(RepositoryLogging, DebugLinesAreOffAndWarningsOnUnlessSwitchedOn)
{
    if (qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        GTEST_SKIP() << "QT_LOGGING_RULES is set";
    EXPECT_STREQ(ovrarepo::lcRepository().categoryName(), "ovra.repository");
    EXPECT_FALSE(ovrarepo::lcRepository().isDebugEnabled());
    EXPECT_TRUE(ovrarepo::lcRepository().isInfoEnabled());
    EXPECT_TRUE(ovrarepo::lcRepository().isWarningEnabled());
}

TEST(RepositorySettingsFromHost, ReadsTheRetrySettingsAndKeepsTheDefaultsForBadValues)
{
    ovratest::TestDeployment deployment;
    const ovrarepo::RepositorySettings defaults;
    deployment.setSetting("repository/retryAttempts", 5);
    deployment.setSetting("repository/retryDelay", 250);
    deployment.setSetting("repository/retryAfterCap", 2000);
    ovrarepo::RepositorySettings s = ovrarepo::hostRepositorySettings();
    EXPECT_EQ(s.maxAttempts, 5);
    EXPECT_EQ(s.retryDelayMs, 250);
    EXPECT_EQ(s.retryAfterCapMs, 2000);
    deployment.setSetting("repository/retryAttempts", 0);
    deployment.setSetting("repository/retryDelay", "soon");
    deployment.setSetting("repository/retryAfterCap", -1);
    s = ovrarepo::hostRepositorySettings();
    EXPECT_EQ(s.maxAttempts, defaults.maxAttempts);
    EXPECT_EQ(s.retryDelayMs, defaults.retryDelayMs);
    EXPECT_EQ(s.retryAfterCapMs, defaults.retryAfterCapMs);
}

// Settings that give up a safety (the syncs of an install; what a later run
// resumes from) are changed only by their exact word: a typo keeps the safe
// default, and says so.
TEST(RepositorySettingsFromHost, SafetyIsGivenUpOnlyByNameAndATypoKeepsIt)
{
    using S = ovrarepo::RepositorySettings;
    const struct {
        const char* key;
        const char* value; // nullptr: not set
        std::function<bool(const S&)> expected; // of what was read
        bool warns;
    } rows[] = {
        {"durableInstall", nullptr, [](const S& s) { return s.durability == ovrarepo::Durability::Auto; }, false},
        {"durableInstall", "true", [](const S& s) { return s.durability == ovrarepo::Durability::Auto; }, false},
        {"durableInstall", "false", [](const S& s) { return s.durability == ovrarepo::Durability::Off; }, false},
        {"durableInstall", "no", [](const S& s) { return s.durability == ovrarepo::Durability::Auto; }, true},
        {"releaseUnpacked", nullptr, [](const S& s) { return !s.releaseUnpacked; }, false},
        {"releaseUnpacked", "false", [](const S& s) { return !s.releaseUnpacked; }, false},
        {"releaseUnpacked", "true", [](const S& s) { return s.releaseUnpacked; }, false},
        {"releaseUnpacked", "yes", [](const S& s) { return !s.releaseUnpacked; }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + "=" + (row.value != nullptr ? row.value : "(not set)"));
        ovratest::TestDeployment deployment;
        if (row.value != nullptr)
            deployment.setSetting(QStringLiteral("repository/") + row.key, row.value);
        ovratest::QtMessageGuard::Expected warning("ovra.host.repository", row.key);
        EXPECT_TRUE(row.expected(ovrarepo::hostRepositorySettings()));
        EXPECT_EQ(warning.seen() > 0, row.warns);
    }
}

// A numeric setting that is there but not a number in its range is told,
// and the source refuses fetches with it: a safety bound such as
// maxUnpackedBytes is never raised to its default without a word.
TEST(RepositorySettingsFromHost, MalformedNumericSettingIsReportedAndNeverTakenAsTheDefault)
{
    const struct {
        const char* key;
        const char* value;
        bool accepted;
    } rows[] = {
        {"maxUnpackedBytes", "1048576", true},
        {"maxUnpackedBytes", " 4096 ", true},
        {"maxUnpackedBytes", "-5", false},
        {"maxUnpackedBytes", "abc", false},
        {"maxUnpackedBytes", "99999999999999999999", false},
        {"maxUnpackedBytes", "12abc", false},
        {"maxUnpackedBytes", "1.5e9", false},
        {"parallelConnections", "17", false},
        {"retryAttempts", "", false},
        {"connectTimeout", "\x1b[2J", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + "=" + row.value);
        ovratest::TestDeployment deployment;
        deployment.setSetting(QStringLiteral("repository/") + row.key, QString::fromUtf8(row.value));
        const ovrarepo::RepositorySettings s = ovrarepo::hostRepositorySettings();
        if (row.accepted) {
            EXPECT_EQ(s.problem, QString());
            continue;
        }
        EXPECT_TRUE(s.problem.contains(QLatin1String(row.key))) << s.problem.toStdString();
        EXPECT_FALSE(s.problem.contains(QChar(0x1b))) << "the value reaches the message raw";
        EXPECT_EQ(s.maxUnpackedBytes, ovrarepo::RepositorySettings().maxUnpackedBytes);
    }
}

namespace {

// An installed source that must never be asked.
class UnusedSource : public ZPackageSource {
public:
    void fetch(const QString&, ProgressFn, DoneFn) override { ADD_FAILURE() << "the repository should have been asked"; }
};

} // namespace

TEST(HostSettingsSource, SettingsNamingARepositoryGiveTheProcessItsSource)
{
    ovratest::TestDeployment deployment;
    const Key key = makeKey(deployment.dir());
    const QString content = deployment.dir() + "/content";
    const QString repo = deployment.dir() + "/repo";
    writeTree(content + "/pkg", {{"a.txt", "a"}});
    publish(content, repo, key);
    zpluginconfig::setPackageSource(nullptr);
    EXPECT_EQ(zpluginconfig::packageSource(), nullptr) << "no repository is named yet";

    deployment.setSetting("repository/url", QUrl::fromLocalFile(repo).toString());
    deployment.setSetting("repository/publicKey", key.publicBase64);
    ZPackageSource* source = zpluginconfig::packageSource();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(zpluginconfig::packageSource(), source) << "built once";
    const FetchOutcome out = fetchAndWait(*source, "pkg");
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(readTree(deployment.packageDir("pkg")), (Tree{{"a.txt", "a"}}));

    UnusedSource installed;
    zpluginconfig::setPackageSource(&installed);
    EXPECT_EQ(zpluginconfig::packageSource(), &installed) << "an installed source comes first";
    zpluginconfig::setPackageSource(nullptr);
    EXPECT_NE(zpluginconfig::packageSource(), nullptr);

    // Reloaded settings that name the repository wrongly give a new source
    // that refuses with the reason (no source would only say "none"); the
    // installed copy is served with it.
    deployment.setSetting("repository/publicKey", "not a key");
    ZPackageSource* refusing = zpluginconfig::packageSource();
    ASSERT_NE(refusing, nullptr);
    const char* reason = "[repository] publicKey: the 1st key is not 32 bytes of Base64";
    const FetchOutcome served = fetchAndWait(*refusing, "pkg");
    EXPECT_TRUE(served.ok);
    EXPECT_EQ(served.error, reason);
    const FetchOutcome refused = fetchAndWait(*refusing, "missing");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, reason);
    deployment.setSetting("repository/url", QString());
    deployment.setSetting("repository/publicKey", QString());
    EXPECT_EQ(zpluginconfig::packageSource(), nullptr) << "reloaded settings name no repository";
    ovratest::drainEvents(); // the dropped source deletes itself
    EXPECT_EQ(leftovers(deployment.pluginRoot(), {"pkg"}), QStringList());
}
