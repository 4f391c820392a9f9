// "bundle export RESOURCE... -o FILE" and "bundle import FILE": offline
// bundles (Bundle) for machines without network.
//
// Thread contract: main thread (the application thread).
#pragma once

#include "CommandDescription.h"
#include "ExitCode.h"
#include "ToolCommands.h"

class Invocation;

class BundleCommands {
public:
    // The rows of the tool's command table.
    static QVector<ToolCommands::Command> commands();
    static ExitCode exportBundle(const Invocation& invocation);
    static ExitCode importBundle(const Invocation& invocation);
};
