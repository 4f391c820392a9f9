// The host-side commands on the plug-in root itself (no component needed):
// "list" (installed packages, version and size), "remove PACKAGE" and
// "verify [PACKAGE]" (installed files against what was installed) and "gc"
// (packages the catalogue no longer names, old leftovers).
//
// Thread contract: main thread.
#pragma once

#include "CommandDescription.h"
#include "ExitCode.h"

class Invocation;

class StoreCommands {
public:
    static CommandDescription listSpec();
    static CommandDescription removeSpec();
    static CommandDescription verifySpec();
    static CommandDescription gcSpec();
    static ExitCode list(const Invocation& invocation);
    static ExitCode remove(const Invocation& invocation);
    static ExitCode verify(const Invocation& invocation);
    static ExitCode gc(const Invocation& invocation);
};
