// Shared set-up of the fuzz targets: a private settings file and plug-in root
// (so that no run reads the user's own), and a check that stops the run with
// a message when a property the target guards does not hold.
//
// Thread contract: one thread (libFuzzer calls the targets from one).
#pragma once

#include <QByteArray>
#include <QString>

namespace ovrafuzz {

// Creates, once per process, a temporary folder holding plugins.ini (with
// `[plugins] root=` set to <folder>/plugins) and points OVRA_SETTINGS at it.
// Returns the folder.
QString setUpPrivateSettings();

// The plug-in root named by that settings file, clean and absolute.
QString privatePluginRoot();

// Stops the process with `what` on standard error when `ok` is false; libFuzzer
// then saves the input as a crash.
void require(bool ok, const char* what);

} // namespace ovrafuzz
