// The host-side commands on the plug-in root itself (no component needed):
// "list" (installed packages, version and size), "remove PACKAGE" and
// "verify [--repair] [PACKAGE]" (installed files against what was installed)
// and "gc" (packages the catalogue no longer names, old leftovers).
//
// Thread contract: main thread.
#pragma once

#include "CommandDescription.h"
#include "ExitCode.h"
#include "ToolCommands.h"

class Invocation;

class StoreCommands {
public:
    // The rows of the tool's command table.
    static QVector<ToolCommands::Command> commands();
    static ExitCode list(const Invocation& invocation);
    static ExitCode remove(const Invocation& invocation);
    static ExitCode verify(const Invocation& invocation);
    static ExitCode gc(const Invocation& invocation);
};
