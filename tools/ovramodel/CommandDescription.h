// What one command of the tool accepts and how its help reads: usage line,
// description, arguments, options, exit status, environment and examples.
// The options shared by several commands (--json, --settings, --key-file,
// --library, --force) are added by flag, so that they read the same everywhere.
//
// Plain value. Thread contract: main thread.
#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

struct CommandDescription {
    enum Common : unsigned {
        NoCommon = 0,
        JsonOption = 1u << 0,
        SettingsOption = 1u << 1,
        KeyFileOption = 1u << 2,
        LibraryOption = 1u << 3,
        // Not an option: the command reads or changes the plug-in root, so
        // it is refused while the root's setting is (an error naming it).
        PluginRootUse = 1u << 4,
        ForceOption = 1u << 5, // downloads go ahead on a metered network or a low battery
    };

    QString name;      // the command words, "catalog lint"
    QString summary;   // one line, for the command list
    QString synopsis;  // what follows the command words in the usage line
    QString description;
    QList<QPair<QString, QString>> arguments; // name, what it is
    QList<QCommandLineOption> options;        // the command's own
    unsigned common = NoCommon;
    int minPositional = 0;
    int maxPositional = 0; // -1: no limit
    QStringList exitStatus;  // "N  meaning" lines; the usage line for 2 is added
    QStringList environment; // variable names, explained from one table
    QStringList examples;

    // Other names the command answers to ("ls" for "list").
    [[nodiscard]] QStringList aliases() const;
    // The command's own options, the shared ones it takes, and --help.
    [[nodiscard]] QList<QCommandLineOption> allOptions() const;
    [[nodiscard]] QString helpText() const;

    // One paragraph or more, wrapped to `width` columns after `indent`
    // spaces; lines that start with two spaces are kept as they are.
    [[nodiscard]] static QString wrap(const QString& text, int indent, int width = 79);
    // The closing line of every help text: where the full manual is.
    [[nodiscard]] static QString manualPointer();
    // The explanation of an environment variable the tool reads.
    [[nodiscard]] static QString environmentHelp(const QString& variable);
    // Every environment variable the tool reads, in the manual's order.
    [[nodiscard]] static QStringList environmentVariables();
    // The values an option takes when they are a fixed set ("--mode":
    // download, installed-only), for completion; empty otherwise.
    [[nodiscard]] static QStringList optionChoices(const QString& option);
    // What completes an argument or an option value: "resource", "package",
    // "arch", "choices" (optionChoices), "file", or "" for nothing known.
    [[nodiscard]] static QString valueKind(const QString& valueName, const QString& option = QString());
    // The candidate closest to `word` when it is plausibly a slip of the
    // keyboard (a few letters off, or the start of it); empty otherwise.
    [[nodiscard]] static QString closest(const QString& word, const QStringList& candidates);
    // " (did you mean 'X'?)" for closest(), or nothing.
    [[nodiscard]] static QString didYouMean(const QString& word, const QStringList& candidates);
};
