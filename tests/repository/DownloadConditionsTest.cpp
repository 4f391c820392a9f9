// Downloads that wait for an unmetered network and enough battery, against a
// real system bus of the test's own (dbus-daemon) with NetworkManager and
// UPower stood in for by python3-dbusmock, and a real nginx whose access log
// shows whether the archive was asked for.
#include "RepoTestKit.h"

#include "LogCapture.h"
#include "NginxServer.h"
#include "PrivateSystemBus.h"

#include "repository/transport/DownloadConditions.h"
#include "repository/RepositoryPackageSource.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace repotest;
using ovratest::NginxServer;
using ovratest::PrivateSystemBus;
using ovrarepo::DownloadConditions;
using ovrarepo::RepositorySettings;
using ovrarepo::SystemConditions;

namespace {

class DownloadConditionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        key_ = makeKey(tmp_.path());
        const QString content = tmp_.path() + "/content";
        www_ = tmp_.path() + "/www";
        writeTree(content + "/pkg", {{"model.bin", randomBytes(100000)}, {"version.txt", "1"}});
        QDir().mkpath(www_ + "/repo");
        publish(content, www_ + "/repo", key_);
        NginxServer::Options o;
        o.root = www_;
        ASSERT_TRUE(nginx_.start(o)) << nginx_.errorString().toStdString();
    }

    QString archiveUri() const { return "/repo/" + publishedEntry(www_ + "/repo", "pkg").file; }
    int archiveRequests() const
    {
        int n = 0;
        for (const auto& r : nginx_.requests())
            n += r.uri == archiveUri() ? 1 : 0;
        return n;
    }
    int indexRequests() const
    {
        int n = 0;
        for (const auto& r : nginx_.requests())
            n += r.uri == "/repo/index.json" ? 1 : 0;
        return n;
    }

    RepositorySettings settings() const
    {
        RepositorySettings s = settingsFor(QUrl(nginx_.url("/repo/")), key_);
        s.indexMaxAgeSeconds = 0;
        return s;
    }

    // One fetch into a new plug-in root: its outcome, and whether the
    // archive was asked for.
    struct Result {
        FetchOutcome outcome;
        bool archiveAsked = false;
        bool installed = false;
    };
    Result fetchInto(const QString& root, const RepositorySettings& s)
    {
        const int before = archiveRequests();
        ovrarepo::RepositoryPackageSource source(root, s);
        Result r;
        r.outcome = fetchAndWait(source, "pkg");
        r.archiveAsked = archiveRequests() > before;
        r.installed = QFile::exists(root + "/pkg/version.txt");
        return r;
    }

    QString newRoot() { return tmp_.path() + QStringLiteral("/root%1").arg(++roots_); }

    QTemporaryDir tmp_;
    Key key_;
    QString www_;
    NginxServer nginx_;
    int roots_ = 0;
};

} // namespace

TEST_F(DownloadConditionsTest, MeteredNetworksAndLowBatteriesDeferTheArchiveButNotTheIndex)
{
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.start()) << bus.errorString().toStdString();
    ASSERT_TRUE(bus.startNetworkManager()) << bus.errorString().toStdString();
    ASSERT_TRUE(bus.startUPower()) << bus.errorString().toStdString();

    struct Row {
        const char* what;
        uint metered;
        bool onBattery;
        double percent;
        std::function<void(RepositorySettings*)> adjust;
        bool fetched;
        const char* reason; // in the error when deferred
    };
    const std::vector<Row> rows = {
        {"metered: yes", 1, false, 100, nullptr, false, "deferred: the network is metered"},
        {"metered: guess yes", 3, false, 100, nullptr, false, "deferred: the network is metered"},
        {"metered: no", 2, false, 100, nullptr, true, ""},
        {"metered: guess no", 4, false, 100, nullptr, true, ""},
        {"metered: unknown", 0, false, 100, nullptr, true, ""},
        {"on battery at 12%", 2, true, 12, nullptr, false, "deferred: on battery at 12%, below 20%"},
        {"on battery at 80%", 2, true, 80, nullptr, true, ""},
        {"on mains at 5%", 2, false, 5, nullptr, true, ""},
        {"on battery at 19.5%", 0, true, 19.5, nullptr, false, "deferred: on battery at 19.5%, below 20%"},
        {"metered, onMetered=allow", 1, false, 100, [](RepositorySettings* s) { s->onMetered = ovrarepo::MeteredPolicy::Allow; },
         true, ""},
        {"metered, the archive under meteredMaxBytes", 1, false, 100, [](RepositorySettings* s) { s->meteredMaxBytes = 10 << 20; },
         true, ""},
        {"metered, the archive over meteredMaxBytes", 1, false, 100, [](RepositorySettings* s) { s->meteredMaxBytes = 1000; },
         false, "deferred: the network is metered"},
        {"on battery at 12%, minBatteryPercent=0", 2, true, 12, [](RepositorySettings* s) { s->minBatteryPercent = 0; }, true, ""},
        {"on battery at 40%, minBatteryPercent=50", 2, true, 40, [](RepositorySettings* s) { s->minBatteryPercent = 50; }, false,
         "deferred: on battery at 40%, below 50%"},
        {"metered and low, forced", 1, true, 3, [](RepositorySettings* s) { s->ignoreConditions = true; }, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(bus.setMetered(row.metered)) << bus.errorString().toStdString();
        ASSERT_TRUE(bus.setBattery(row.onBattery, row.percent)) << bus.errorString().toStdString();
        RepositorySettings s = settings();
        if (row.adjust)
            row.adjust(&s);
        const int indexBefore = indexRequests();
        const QString root = newRoot();
        const Result r = fetchInto(root, s);
        EXPECT_EQ(r.outcome.ok, row.fetched) << r.outcome.error.toStdString();
        EXPECT_EQ(r.archiveAsked, row.fetched);
        EXPECT_EQ(r.installed, row.fetched);
        EXPECT_GT(indexRequests(), indexBefore) << "the index is read either way";
        if (row.fetched) {
            EXPECT_TRUE(r.outcome.error.isEmpty()) << r.outcome.error.toStdString();
        } else {
            EXPECT_TRUE(r.outcome.error.contains(row.reason)) << r.outcome.error.toStdString();
            EXPECT_TRUE(r.outcome.error.contains("pkg")) << r.outcome.error.toStdString();
            EXPECT_EQ(partialFiles(root), QStringList()) << "nothing of the archive was written";
            EXPECT_EQ(leftovers(root, {}), QStringList());
        }
    }
}

TEST_F(DownloadConditionsTest, ADeferredUpdateServesTheInstalledCopyAndAChangeIsSeenByTheNextFetch)
{
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.start()) << bus.errorString().toStdString();
    ASSERT_TRUE(bus.startNetworkManager()) << bus.errorString().toStdString();
    ASSERT_TRUE(bus.setMetered(1)) << bus.errorString().toStdString();
    const QString root = newRoot();

    Result r = fetchInto(root, settings());
    EXPECT_FALSE(r.outcome.ok);
    EXPECT_FALSE(r.archiveAsked);
    EXPECT_TRUE(r.outcome.error.contains("deferred: the network is metered")) << r.outcome.error.toStdString();

    // Read at each fetch: no longer metered, the same source settings fetch.
    ASSERT_TRUE(bus.setMetered(2)) << bus.errorString().toStdString();
    r = fetchInto(root, settings());
    ASSERT_TRUE(r.outcome.ok) << r.outcome.error.toStdString();
    EXPECT_TRUE(r.archiveAsked);
    EXPECT_TRUE(r.installed);

    // A new version while metered again: the installed copy is served, with why.
    const QString content = tmp_.path() + "/content";
    writeTree(content + "/pkg", {{"version.txt", "2"}});
    publish(content, www_ + "/repo", key_);
    ASSERT_TRUE(bus.setMetered(3)) << bus.errorString().toStdString();
    r = fetchInto(root, settings());
    EXPECT_TRUE(r.outcome.ok) << "the installed copy is served";
    EXPECT_TRUE(r.outcome.error.contains("deferred: the network is metered")) << r.outcome.error.toStdString();
    EXPECT_FALSE(r.archiveAsked);
    QFile v(root + "/pkg/version.txt");
    ASSERT_TRUE(v.open(QIODevice::ReadOnly));
    EXPECT_EQ(v.readAll(), QByteArray("1"));

    // A copy that is current needs no download at all, whatever the network.
    ASSERT_TRUE(bus.setMetered(2)) << bus.errorString().toStdString();
    ASSERT_TRUE(fetchInto(root, settings()).outcome.ok);
    ASSERT_TRUE(bus.setMetered(1)) << bus.errorString().toStdString();
    r = fetchInto(root, settings());
    EXPECT_TRUE(r.outcome.ok);
    EXPECT_TRUE(r.outcome.error.isEmpty()) << r.outcome.error.toStdString();
}

TEST_F(DownloadConditionsTest, NoBusOrNoServiceLeavesTheConditionsUnknownAndTheFetchGoesAhead)
{
    struct Row {
        const char* what;
        bool bus;
        bool networkManager;
        bool upower;
    };
    const std::vector<Row> rows = {
        {"no system bus", false, false, false},
        {"a bus without either service", true, false, false},
        {"NetworkManager absent, on battery at 80%", true, false, true},
        {"NetworkManager not metered, UPower absent", true, true, false},
    };
    ovratest::LogCapture log("ovra.repository");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PrivateSystemBus bus;
        if (row.bus) {
            ASSERT_TRUE(bus.start()) << bus.errorString().toStdString();
            if (row.networkManager) {
                ASSERT_TRUE(bus.startNetworkManager()) << bus.errorString().toStdString();
                ASSERT_TRUE(bus.setMetered(4)) << bus.errorString().toStdString();
            }
            if (row.upower) {
                ASSERT_TRUE(bus.startUPower()) << bus.errorString().toStdString();
                ASSERT_TRUE(bus.setBattery(true, 80)) << bus.errorString().toStdString();
            }
        }
        const SystemConditions now = DownloadConditions::read();
        EXPECT_EQ(now.metered, row.networkManager ? SystemConditions::Metered::No : SystemConditions::Metered::Unknown);
        EXPECT_EQ(now.batteryKnown, row.upower);
        const Result r = fetchInto(newRoot(), settings());
        EXPECT_TRUE(r.outcome.ok) << r.outcome.error.toStdString();
        EXPECT_TRUE(r.archiveAsked);
    }
    // Said once per process, not at every fetch.
    for (const char* what : {"no system bus", "NetworkManager is not on the system bus", "UPower is not on the system bus"}) {
        SCOPED_TRACE(what);
        EXPECT_LE(log.lines().filter(what).size(), 1) << log.lines().join("\n").toStdString();
    }
}

TEST_F(DownloadConditionsTest, AServiceThatLeavesBetweenTwoFetchesIsNoLongerAsked)
{
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.start()) << bus.errorString().toStdString();
    ASSERT_TRUE(bus.startUPower()) << bus.errorString().toStdString();
    ASSERT_TRUE(bus.setBattery(true, 12)) << bus.errorString().toStdString();
    Result r = fetchInto(newRoot(), settings());
    EXPECT_FALSE(r.archiveAsked);
    EXPECT_TRUE(r.outcome.error.contains("deferred: on battery at 12%, below 20%")) << r.outcome.error.toStdString();
    bus.stopUPower();
    r = fetchInto(newRoot(), settings());
    EXPECT_TRUE(r.outcome.ok) << r.outcome.error.toStdString();
    EXPECT_TRUE(r.archiveAsked);
}
