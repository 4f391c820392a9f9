// The host-side commands that bring installed packages to the repository's
// versions: "outdated" (installed packages whose record differs from the
// trusted index) and "update [RESOURCE...]" (fetches them again, each
// replaced atomically by the repository client, the old version kept on any
// failure). Neither loads the component; both ask the repository named by the
// host settings, whatever its updatePolicy.
//
// Thread contract: main thread (the application thread).
#pragma once

#include "CommandDescription.h"
#include "ExitCode.h"
#include "ToolCommands.h"

class Invocation;

class UpdateCommands {
public:
    // The rows of the tool's command table.
    static QVector<ToolCommands::Command> commands();
    static ExitCode outdated(const Invocation& invocation);
    static ExitCode update(const Invocation& invocation);
};
