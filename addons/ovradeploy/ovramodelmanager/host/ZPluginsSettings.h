// The host's plug-in settings: an INI file per scope.
//
// User scope: the file named by the environment variable OVRA_SETTINGS, else
// <XDG config home>/ovra/plugins.ini. System scope: <first XDG config dir
// other than the user's, else /etc/xdg>/ovra/plugins.ini. INI format. Each
// object reads the file afresh. Thread contract: one object per thread, as
// for QSettings; settingsFilePath() from any thread.
#pragma once

#include "zrtglobal.h"

#include <QSettings>

namespace zrt {

class ZRT_API ZPluginsSettings : public QSettings {
public:
    explicit ZPluginsSettings(QSettings::Scope scope = QSettings::UserScope, QObject* parent = nullptr);
    ~ZPluginsSettings() override;

    // The file that an object of this scope reads and writes.
    static QString settingsFilePath(QSettings::Scope scope);
};

} // namespace zrt
