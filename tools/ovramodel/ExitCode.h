// The tool's exit statuses, the same for every command.
#pragma once

enum class [[nodiscard]] ExitCode : int {
    Done = 0,   // the operation succeeded
    Failed = 1, // the operation ran and failed, or found what it was asked to check wrong
    Usage = 2,  // the command line was wrong; nothing was done
};

inline int exitStatus(ExitCode code) { return static_cast<int>(code); }
