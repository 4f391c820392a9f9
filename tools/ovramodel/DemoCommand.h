// "demo": a host's whole round trip with nothing set up beforehand. Builds a
// sample deployment in a temporary folder (SampleRepository), points this
// process's settings at it, loads the component, asks for paths before
// loading, loads two resources with progress (the configuration package
// comes first, then the packages), asks for paths again, lists what got
// installed, and removes the folder (--keep keeps it).
//
// Thread contract: main thread.
#pragma once

#include "CommandDescription.h"
#include "ExitCode.h"
#include "ToolCommands.h"

class Invocation;

class DemoCommand {
public:
    // The rows of the tool's command table.
    static QVector<ToolCommands::Command> commands();
    static ExitCode run(const Invocation& invocation);
};
