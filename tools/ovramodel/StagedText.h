// How the tool shows a staged release: its version, its fraction, and
// whether this machine (the plug-in root's machine value and the host's
// rolloutChannel) takes it. Thread contract: main thread.
#pragma once

#include "repository/trust/RepositoryIndex.h"

#include <QJsonObject>
#include <QString>

class StagedText {
public:
    // "5%", "0.5%", "100%".
    [[nodiscard]] static QString fraction(double fraction);
    // Whether this machine takes `staged`; false with `why` set when its
    // machine value cannot be had.
    [[nodiscard]] static bool thisMachineTakes(const ovrarepo::StagedRelease& staged, QString* why);
    // "staged 1.3.0 for 5% of the machines (salt s), halted: ..., this machine: in".
    [[nodiscard]] static QString line(const ovrarepo::StagedRelease& staged);
    // With `thisMachine`, also whether this machine takes it.
    [[nodiscard]] static QJsonObject json(const ovrarepo::StagedRelease& staged, bool thisMachine = true);
};
