// zrt::ZPluginsSettings: which file each scope uses, and that the component's
// reads see what the file holds.
#include "ScopedEnv.h"

#include "host/ZPluginsSettings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Redirects the settings locations into a temporary folder and checks which file
// zrt::ZPluginsSettings names for each scope and what it then reads. The fixture moves
// XDG_CONFIG_HOME before each test body runs, and the tests add their own ScopedEnv guards for the
// remaining variables. A guard must be alive when the path is asked for or the settings object is
// made, which is why many checks sit in small blocks.
class PluginsSettingsTest : public testing::Test {
protected:
    // Must stay declared before configHome_: members are initialised in order, and home() already
    // needs this path there.
    QTemporaryDir tmp_;
    QString home() const { return tmp_.path() + "/home-config"; }
    QString sys() const { return tmp_.path() + "/sys-config"; }
    // QStandardPaths reads these on every call.
    ScopedEnv configHome_{"XDG_CONFIG_HOME", QFile::encodeName(home())};
};

TEST_F(PluginsSettingsTest, UserScopeUsesOvraSettingsWhenSet)
{
    const QString file = tmp_.path() + "/custom/host.ini";
    ScopedEnv env("OVRA_SETTINGS", QFile::encodeName(file));
    EXPECT_EQ(zrt::ZPluginsSettings::settingsFilePath(QSettings::UserScope), file);

    {
        // Leaving the block destroys the object, which writes pending values out, so the file can
        // be looked for right after.
        zrt::ZPluginsSettings settings;
        EXPECT_EQ(settings.fileName(), file);
        EXPECT_EQ(settings.format(), QSettings::IniFormat);
        settings.setValue("plugins/root", "/somewhere");
    }
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_FALSE(QFile::exists(home() + "/ovra/plugins.ini"));
}

TEST_F(PluginsSettingsTest, UserScopeFallsBackToConfigHomeWhenOvraSettingsUnsetOrEmpty)
{
    const QString expected = home() + "/ovra/plugins.ini";
    {
        auto env = ScopedEnv::unset("OVRA_SETTINGS");
        EXPECT_EQ(zrt::ZPluginsSettings::settingsFilePath(QSettings::UserScope), expected);
        EXPECT_EQ(zrt::ZPluginsSettings().fileName(), expected);
    }
    {
        ScopedEnv env("OVRA_SETTINGS", "");
        EXPECT_EQ(zrt::ZPluginsSettings::settingsFilePath(QSettings::UserScope), expected);
    }
}

TEST_F(PluginsSettingsTest, SystemScopeIsFirstConfigDirOtherThanTheUsers)
{
    // Set to show that the system scope takes no notice of it.
    ScopedEnv ovra("OVRA_SETTINGS", QFile::encodeName(tmp_.path() + "/user.ini"));
    {
        // The user's folder listed again among the system folders is skipped.
        ScopedEnv dirs("XDG_CONFIG_DIRS", QFile::encodeName(home() + ":" + sys() + ":/other"));
        EXPECT_EQ(zrt::ZPluginsSettings::settingsFilePath(QSettings::SystemScope), sys() + "/ovra/plugins.ini");
        EXPECT_EQ(zrt::ZPluginsSettings(QSettings::SystemScope).fileName(), sys() + "/ovra/plugins.ini");
    }
    {
        // With the user's own folder as the one entry, nothing is left after skipping it, and the
        // answer is /etc/xdg.
        ScopedEnv dirs("XDG_CONFIG_DIRS", QFile::encodeName(home()));
        EXPECT_EQ(zrt::ZPluginsSettings::settingsFilePath(QSettings::SystemScope), "/etc/xdg/ovra/plugins.ini");
    }
}

TEST_F(PluginsSettingsTest, EachObjectReadsTheFileAsItIsNow)
{
    const QString file = tmp_.path() + "/plugins.ini";
    ScopedEnv env("OVRA_SETTINGS", QFile::encodeName(file));
    // Builds a new settings object per call, so a value kept by an earlier object cannot answer.
    auto status = [] {
        zrt::ZPluginsSettings settings;
        settings.beginGroup("ovradeploy");
        return settings.value("openvinoStatus", 0).toInt();
    };
    EXPECT_EQ(status(), 0) << "no file: the default";

    {
        // Written without QSettings; closing at the end of the block flushes the text before the
        // next read.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[ovradeploy]\nopenvinoStatus=2\n");
    }
    EXPECT_EQ(status(), 2);

    {
        QSettings writer(file, QSettings::IniFormat);
        writer.setValue("ovradeploy/openvinoStatus", 3);
    }
    EXPECT_EQ(status(), 3);
}

} // namespace
