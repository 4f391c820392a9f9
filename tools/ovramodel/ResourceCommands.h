// "resources": every resource of the installed catalogue for one
// architecture, with the entry the loader takes (engine, packages), the
// installed size of those packages, and whether the resource is available
// now or why not. Also what the bash completion reads: the resource names
// and the catalogue's architecture keys.
//
// Thread contract: main thread (it reads the host settings).
#pragma once

#include "ExitCode.h"
#include "ToolCommands.h"

#include <QVector>

class Invocation;

class ResourceCommands {
public:
    static QVector<ToolCommands::Command> commands();
    static ExitCode resources(const Invocation& invocation);
};
