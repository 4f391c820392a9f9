// Repository settings that are not what the host meant (a malformed url,
// key, proxy, mirror, token file, CA bundle, a missing or garbled settings
// file) stop every command that would ask the repository, with the key and
// the reason, before any request leaves: the server's log stays empty.
#include "NginxServer.h"
#include "ToolFixture.h"

#include <QFile>
#include <QUrl>

#include <functional>

namespace tooltest {
namespace {

class SettingsRefusalTest : public ToolFixture {};

// 32 bytes of Base64 that are not the repository's key.
const char kSomeOtherKey[] = "q1Jv7Z0c8Qx3e2lV5d0uS9eBq8R6mY1hT4kW2nF7pAo=";

TEST_F(SettingsRefusalTest, EveryCommandThatAsksTheRepositoryRefusesWithTheNamedReasonAndSendsNothing)
{
    publishSample();
    const ToolResult installed = tool(QStringList{"load", "alpha"} + hostOptions());
    ASSERT_EQ(installed.exitCode, 0) << installed.describe();
    ovratest::NginxServer nginx;
    ovratest::NginxServer::Options options;
    options.root = dir();
    ASSERT_TRUE(nginx.start(options)) << nginx.errorString().toStdString();
    const QString repoUrl = nginx.url("/repo/");
    const QString key = repositoryPublicKey();
    pointAtRepository(repoUrl);
    const QByteArray usable = readFile(deployment().settingsFile());

    struct Row {
        const char* name;
        std::function<void(SettingsRefusalTest*)> spoil; // after the settings name the server rightly
        QString reason;          // in every command's standard error; empty: the settings are usable
        QString hidden = QString(); // never printed
    };
    QStringList seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen.append(QString::fromLatin1(QByteArray(31, 'a').append(char('a' + i)).toBase64()));
    const auto set = [](const char* k, const QString& v) {
        return [k, v](SettingsRefusalTest* t) { t->deployment().setSetting(QString::fromLatin1(k), v); };
    };
    const std::vector<Row> rows = {
        {"ftp url", set("repository/url", "ftp://x"), "[repository] url=ftp://x is not a file:, http: or https: URL"},
        {"not a url", set("repository/url", "not a url"), "[repository] url=not a url is not a file:, http: or https: URL"},
        {"unclosed IPv6 host", set("repository/url", "http://[::1"), "[repository] url=http://[::1 is not a file:"},
        {"credentials in the url", set("repository/url", "http://u:s3cret@127.0.0.1:9/repo/"), "[repository] url=", "s3cret"},
        {"the 3rd key is not a key",
         [key](SettingsRefusalTest* t) {
             t->deployment().setSetting("repository/publicKey", key + " " + kSomeOtherKey + " AAAA");
         },
         "[repository] publicKey: the 3rd key is not 32 bytes of Base64"},
        {"17 keys", set("repository/publicKey", seventeen.join(' ')), "[repository] publicKey: names 17 keys, more than 16"},
        {"proxy with credentials", set("repository/proxy", "http://u:hunter2@127.0.0.1:3128"),
         "[repository] proxy=http://127.0.0.1:3128: The proxy setting must not hold credentials", "hunter2"},
        {"proxy of another scheme", set("repository/proxy", "gopher://127.0.0.1"), "[repository] proxy=gopher://127.0.0.1:"},
        {"ftp mirror", set("repository/mirrors", "ftp://127.0.0.1/m/"), "[repository] mirrors: The mirror \"ftp://127.0.0.1/m/\""},
        {"missing token file", set("repository/tokenFile", "/nonexistent/token"), "[repository] tokenFile: Cannot read the token file /nonexistent/token"},
        {"missing CA bundle", set("repository/caBundle", "/nonexistent/ca.pem"), "[repository] caBundle: Cannot read the CA bundle /nonexistent/ca.pem"},
        {"settings file that is not INI",
         [](SettingsRefusalTest* t) {
             QFile f(t->deployment().settingsFile());
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write("\n[repository\nurl=http://127.0.0.1:9/other/\n");
         },
         "cannot be parsed as an INI file"},
        // Last: it installs beta, which the rows above expect missing.
        {"usable settings ask the server", [](SettingsRefusalTest*) {}, QString()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(deployment().settingsFile(), usable);
        row.spoil(this);
        const int before = nginx.requests().size();
        const QStringList settings{"--settings", deployment().settingsFile()};
        const QStringList withKey = settings + QStringList{"--key-file", deployment().keyFile()};
        // An installed resource is served as it is, with the reason as a
        // warning; one that is not installed fails with it.
        const struct {
            QStringList arguments;
            int exitCode;
        } commands[] = {
            {QStringList{"load", "alpha"} + hostOptions(), 0},
            {QStringList{"load", "beta"} + hostOptions(), 1},
            {QStringList{"outdated"} + settings, 1},
            {QStringList{"update"} + withKey, 1},
            {QStringList{"bundle", "export", "-o", dir() + "/out.bundle", "alpha"} + withKey, 1},
        };
        for (const auto& command : commands) {
            SCOPED_TRACE(command.arguments.join(' ').toStdString());
            const ToolResult r = tool(command.arguments);
            if (row.reason.isEmpty()) {
                EXPECT_NE(nginx.requests().size(), before) << "the log must see a request that was sent";
                continue;
            }
            EXPECT_EQ(r.exitCode, command.exitCode) << r.describe();
            EXPECT_TRUE(r.errText().contains(row.reason)) << r.describe();
            if (!row.hidden.isEmpty()) {
                EXPECT_FALSE(r.errText().contains(row.hidden) || r.outText().contains(row.hidden)) << r.describe();
            }
        }
        if (!row.reason.isEmpty()) {
            EXPECT_EQ(nginx.requests().size(), before) << "no request may leave with unusable settings";
        }
    }
}

// A settings file that the environment names must be there: read as empty,
// it would say that no repository is configured and hide the typo.
TEST_F(SettingsRefusalTest, AMissingSettingsFileNamedByTheEnvironmentIsNamed)
{
    const QString missing = dir() + "/nowhere/plugins.ini";
    runner().setEnv("OVRA_SETTINGS", missing);
    const QString reason = QStringLiteral("settings file %1 (from OVRA_SETTINGS) does not exist").arg(missing);
    for (const QStringList& command : {QStringList{"outdated"}, QStringList{"update"},
                                       QStringList{"bundle", "export", "-o", dir() + "/out.bundle", "--repo", "http://127.0.0.1:9/", "alpha"}}) {
        SCOPED_TRACE(command.join(' ').toStdString());
        const ToolResult r = tool(command + (command.constFirst() == "outdated" ? QStringList()
                                             : QStringList{"--key-file", deployment().keyFile()}));
        EXPECT_EQ(r.exitCode, 1) << r.describe();
        EXPECT_TRUE(r.errText().contains(reason)) << r.describe();
    }
}

} // namespace
} // namespace tooltest
