// "config": the settings the tool and the component would use now, each with
// where it came from: a line of the host settings file, an environment
// variable, a command-line option, or the built-in default. Values that
// would give a secret away (a proxy URL with credentials, a proxy from the
// environment with them) are shown only as set; files that hold secrets are
// named, never read.
//
// Thread contract: main thread (it reads the host settings).
#pragma once

#include "ExitCode.h"
#include "ToolCommands.h"

#include <QVector>

class Invocation;

class ConfigCommand {
public:
    static QVector<ToolCommands::Command> commands();
    static ExitCode run(const Invocation& invocation);
};
