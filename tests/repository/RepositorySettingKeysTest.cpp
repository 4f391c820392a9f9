// The [repository] keys: every one the table names is read back from a host
// settings file, and docs/repository.md lists the same keys with the same
// defaults.
#include "RepoTestKit.h"
#include "TestDeployment.h"

#include "HostRepositorySource.h"
#include "repository/transport/RepositorySettingKeys.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace repotest;
using ovrarepo::RepositorySettingKey;
using ovrarepo::RepositorySettings;

namespace {

QStringList tableKeys()
{
    QStringList keys;
    for (const RepositorySettingKey& key : ovrarepo::repositorySettingKeys())
        keys << QString::fromLatin1(key.key);
    return keys;
}

// The rows of the documentation's [repository] table: key -> default column.
QMap<QString, QString> documentedKeys()
{
    QFile f(QStringLiteral(OVRA_SOURCE_DIR "/docs/repository.md"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text)) << f.fileName().toStdString();
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    const int start = lines.indexOf(QStringLiteral("## Host settings"));
    EXPECT_GE(start, 0) << "no \"## Host settings\" section";
    QMap<QString, QString> rows;
    const QRegularExpression row(QStringLiteral("^\\| `([A-Za-z]+)` \\|.*\\| ([^|]*) \\|$"));
    bool inTable = false;
    for (int i = start + 1; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (!line.startsWith(QLatin1Char('|'))) {
            if (inTable)
                break;
            continue;
        }
        inTable = true;
        const QRegularExpressionMatch m = row.match(line);
        if (m.hasMatch())
            rows.insert(m.captured(1), m.captured(2).trimmed());
    }
    return rows;
}

} // namespace

TEST(RepositorySettingKeys, EveryKeyIsReadBackFromTheHostSettings)
{
    QTemporaryDir tmp;
    const Key key = makeKey(tmp.path());
    struct Row {
        const char* key;
        QVariant value;
        std::function<bool(const RepositorySettings&)> readBack;
    };
    const std::vector<Row> rows = {
        {"url", "file:///srv/repo", [](const RepositorySettings& s) { return s.url == QUrl("file:///srv/repo"); }},
        {"mirrors", "https://mirror.invalid/repo/ file:///srv/mirror",
         [](const RepositorySettings& s) {
             return s.mirrors == QVector<QUrl>{QUrl("https://mirror.invalid/repo/"), QUrl("file:///srv/mirror")};
         }},
        {"publicKey", key.publicBase64,
         [&](const RepositorySettings& s) { return s.publicKeys == QVector<QByteArray>{key.publicRaw}; }},
        {"indexMaxAge", 120, [](const RepositorySettings& s) { return s.indexMaxAgeSeconds == 120; }},
        {"connectTimeout", 2500, [](const RepositorySettings& s) { return s.connectTimeoutMs == 2500; }},
        {"stallTimeout", 4000, [](const RepositorySettings& s) { return s.stallTimeoutMs == 4000; }},
        {"minBytesPerSecond", 2048, [](const RepositorySettings& s) { return s.minBytesPerSecond == 2048; }},
        {"maxBytesPerSecond", "5000000000",
         [](const RepositorySettings& s) { return s.maxBytesPerSecond == 5000000000LL; }},
        {"lockTimeout", 60000, [](const RepositorySettings& s) { return s.lockTimeoutMs == 60000; }},
        {"retryAttempts", 7, [](const RepositorySettings& s) { return s.maxAttempts == 7; }},
        {"retryDelay", 300, [](const RepositorySettings& s) { return s.retryDelayMs == 300; }},
        {"retryAfterCap", 9000, [](const RepositorySettings& s) { return s.retryAfterCapMs == 9000; }},
        {"maxUnpackedBytes", "1048576", [](const RepositorySettings& s) { return s.maxUnpackedBytes == 1048576; }},
        {"tokenFile", " /etc/ovra/token ", [](const RepositorySettings& s) { return s.tokenFile == "/etc/ovra/token"; }},
        {"proxy", "http://127.0.0.1:3128",
         [](const RepositorySettings& s) {
             return s.proxyMode == ovrarepo::ProxyChoice::Mode::Explicit && s.proxyUrl == QUrl("http://127.0.0.1:3128");
         }},
        {"proxyCredentialsFile", "/etc/ovra/proxy",
         [](const RepositorySettings& s) { return s.proxyCredentialsFile == "/etc/ovra/proxy"; }},
        {"caBundle", "/etc/ovra/ca.pem", [](const RepositorySettings& s) { return s.caBundle == "/etc/ovra/ca.pem"; }},
        {"parallelConnections", 9, [](const RepositorySettings& s) { return s.parallelConnections == 9; }},
        {"transferRetries", 3, [](const RepositorySettings& s) { return s.transferRetries == 3; }},
        {"transferRetryDelay", 250, [](const RepositorySettings& s) { return s.transferRetryDelayMs == 250; }},
        {"transferRetryCap", 4000, [](const RepositorySettings& s) { return s.transferRetryCapMs == 4000; }},
        {"updatePolicy", "keep-installed",
         [](const RepositorySettings& s) { return s.updatePolicy == ovrarepo::UpdatePolicy::KeepInstalled; }},
        {"rolloutChannel", " all ", [](const RepositorySettings& s) { return s.rolloutChannel == ovrarepo::RolloutChannel::All; }},
        {"onMetered", "allow", [](const RepositorySettings& s) { return s.onMetered == ovrarepo::MeteredPolicy::Allow; }},
        {"meteredMaxBytes", "50000000", [](const RepositorySettings& s) { return s.meteredMaxBytes == 50000000; }},
        {"minBatteryPercent", 50, [](const RepositorySettings& s) { return s.minBatteryPercent == 50; }},
        {"durableInstall", "false", [](const RepositorySettings& s) { return s.durability == ovrarepo::Durability::Off; }},
        {"releaseUnpacked", "true", [](const RepositorySettings& s) { return s.releaseUnpacked; }},
    };
    QStringList covered;
    for (const Row& row : rows)
        covered << QString::fromLatin1(row.key);
    EXPECT_EQ(covered, tableKeys()) << "a key of the table has no row here, or the other way round";

    ovratest::TestDeployment deployment;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        // Not yet set: the default.
        EXPECT_FALSE(row.readBack(ovrarepo::hostRepositorySettings()));
        deployment.setSetting(QStringLiteral("repository/") + row.key, row.value);
        EXPECT_TRUE(row.readBack(ovrarepo::hostRepositorySettings()));
    }
    // All of them together, and nothing made the repository unusable.
    const RepositorySettings all = ovrarepo::hostRepositorySettings();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_TRUE(row.readBack(all));
    }
    EXPECT_TRUE(all.problem.isEmpty()) << all.problem.toStdString();
    EXPECT_TRUE(all.isUsable());
}

TEST(RepositorySettingKeys, AnIntegerOutsideItsRangeKeepsTheDefault)
{
    ovratest::TestDeployment deployment;
    const RepositorySettings defaults;
    for (const RepositorySettingKey& key : ovrarepo::repositorySettingKeys()) {
        if (key.kind != RepositorySettingKey::Kind::Integer)
            continue;
        SCOPED_TRACE(key.key);
        const QString name = QStringLiteral("repository/") + key.key;
        const auto field = [&](const RepositorySettings& s) {
            return key.intField ? qint64(s.*key.intField) : s.*key.int64Field;
        };
        deployment.setSetting(name, key.min);
        EXPECT_EQ(field(ovrarepo::hostRepositorySettings()), key.min);
        if (key.min > std::numeric_limits<qint64>::min()) {
            deployment.setSetting(name, key.min - 1);
            EXPECT_EQ(field(ovrarepo::hostRepositorySettings()), field(defaults));
        }
        if (key.max < std::numeric_limits<qint64>::max()) {
            deployment.setSetting(name, key.max + 1);
            EXPECT_EQ(field(ovrarepo::hostRepositorySettings()), field(defaults));
        }
        deployment.setSetting(name, "soon");
        EXPECT_EQ(field(ovrarepo::hostRepositorySettings()), field(defaults));
    }
}

TEST(RepositorySettingKeys, TheDocumentationListsTheSameKeysWithTheSameDefaults)
{
    const QMap<QString, QString> documented = documentedKeys();
    QStringList keys = tableKeys();
    keys.sort();
    EXPECT_EQ(documented.keys(), keys);
    for (const RepositorySettingKey& key : ovrarepo::repositorySettingKeys()) {
        if (key.kind != RepositorySettingKey::Kind::Integer)
            continue;
        SCOPED_TRACE(key.key);
        const QString shown = documented.value(QString::fromLatin1(key.key));
        // "274877906944 (256 GiB)": the number first.
        EXPECT_EQ(shown.section(QLatin1Char(' '), 0, 0), ovrarepo::integerDefault(key)) << shown.toStdString();
    }
}
