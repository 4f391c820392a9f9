#include "host/ZPluginsSettings.h"

#include <QStandardPaths>

namespace zrt {
namespace {

const QLatin1String kRelativeFile("/ovra/plugins.ini");

} // namespace

ZPluginsSettings::ZPluginsSettings(QSettings::Scope scope, QObject* parent)
    : QSettings(settingsFilePath(scope), QSettings::IniFormat, parent)
{
}

ZPluginsSettings::~ZPluginsSettings() = default;

QString ZPluginsSettings::settingsFilePath(QSettings::Scope scope)
{
    const QString userDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (scope == QSettings::UserScope) {
        const QString overridden = qEnvironmentVariable("OVRA_SETTINGS");
        if (!overridden.isEmpty())
            return overridden;
        return userDir + kRelativeFile;
    }
    // The user's own folder heads the list; the system scope is the first
    // folder after it (XDG_CONFIG_DIRS may name the user's folder again).
    const QStringList dirs = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    for (const QString& dir : dirs) {
        if (!dir.isEmpty() && dir != userDir)
            return dir + kRelativeFile;
    }
    return QLatin1String("/etc/xdg") + kRelativeFile; // the XDG default
}

} // namespace zrt
