// "history [--json] [--since DATE] [PACKAGE...]": the journal of outcomes of
// the plug-in root (EventJournal: fetches, updates, repairs, removals, gc,
// bundle imports, by the component and by the tool), oldest first, as a
// table or as JSON. The tool's own removal, gc and import commands write
// their lines through journal() here.
//
// Thread contract: main thread.
#pragma once

#include "CommandDescription.h"
#include "ExitCode.h"
#include "ToolCommands.h"

#include "repository/core/Outcome.h"

#include <QString>

class Invocation;

class HistoryCommand {
public:
    static QVector<ToolCommands::Command> commands();
    static ExitCode history(const Invocation& invocation);

    // One line of the tool's own for `package` below `root` (logged, never
    // failing the command, when it cannot be written).
    static void journal(const QString& root, const QString& operation, const QString& package, const QString& fromVersion,
                        const QString& toVersion, const ovrarepo::Outcome& outcome, qint64 durationMs);
};
