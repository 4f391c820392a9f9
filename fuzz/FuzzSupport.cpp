/*
 * Gives the process its own settings, and stops it when a property fails. The first
 * setUpPrivateSettings() call does the work; later calls, including those from
 * privatePluginRoot(), return the same folder.
 */
#include "FuzzSupport.h"

#include "host/zpluginconfig.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace ovrafuzz {
namespace {

QTemporaryDir& privateDir()
{
    // Lives until exit; QTemporaryDir removes it then.
    static QTemporaryDir dir;
    return dir;
}

} // namespace

QString setUpPrivateSettings()
{
    static const QString path = [] {
        QTemporaryDir& dir = privateDir();
        require(dir.isValid(), "cannot create a temporary folder");
        const QString settings = dir.path() + QStringLiteral("/plugins.ini");
        {
            // The scope matters: QSettings writes its pending values when destroyed, so the file
            // is on disk before the reload below.
            QSettings s(settings, QSettings::IniFormat);
            s.setValue(QStringLiteral("plugins/root"), dir.path() + QStringLiteral("/plugins"));
        }
        qputenv("OVRA_SETTINGS", QFile::encodeName(settings));
        // No catalogue key: nothing here may read the user's.
        qputenv("OVRA_CATALOG_KEY_FILE", QFile::encodeName(dir.path() + QStringLiteral("/none.key")));
        // Comes after both variables are set, so that the reload happens with the private paths in
        // place.
        zpluginconfig::reloadSettings();
        return dir.path();
    }();
    return path;
}

QString privatePluginRoot()
{
    return QDir::cleanPath(setUpPrivateSettings() + QStringLiteral("/plugins"));
}

void require(bool ok, const char* what)
{
    if (ok)
        return;
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::abort();
}

} // namespace ovrafuzz
