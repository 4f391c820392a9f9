// The tool's command table and its front door: finds the command named by
// the first words of the command line, parses the rest against it, and
// answers the top level (--help, --version, "help COMMAND", bad usage).
//
// Thread contract: main thread, with the QCoreApplication made.
#pragma once

#include "CommandDescription.h"
#include "ExitCode.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class Invocation;

class ToolCommands {
public:
    struct Command {
        QString group; // "host", "publisher", "demo"
        std::function<ExitCode(const Invocation&)> run;
        CommandDescription description;
    };

    static const QVector<Command>& all();

    // Runs the command line (without the program name); the exit status.
    [[nodiscard]] static int run(const QStringList& arguments);

    static QString topLevelHelp();
    // What the tool is for: one paragraph, shared by the help and the manual.
    static QString descriptionText();
    static QString versionText();
    // {"program": "ovramodel", "version": "..."}: what --version --json prints.
    static QJsonObject versionJson();
};
