// One run of one command: its command line parsed against the command's
// CommandDescription, the shared options applied to the process environment, and
// the answers to bad usage and --help.
//
// Thread contract: main thread.
#pragma once

#include "repository/core/Outcome.h"

#include "CommandDescription.h"
#include "ExitCode.h"

#include <QCommandLineParser>
#include <QStringList>

class Invocation {
public:
    enum class Parsed : int {
        Run = 0,        // go ahead
        HelpShown = 1,  // --help was printed; exit 0
        UsageError = 2, // an error was printed; exit 2
    };

    explicit Invocation(const CommandDescription& description);

    // Parses `arguments` (the words after the command's own). On Run, the
    // shared options have been applied: --quiet silences progress, and
    // --settings (which must name an existing file) and --key-file set
    // OVRA_SETTINGS and OVRA_CATALOG_KEY_FILE before anything reads them.
    [[nodiscard]] Parsed parse(const QStringList& arguments);

    const CommandDescription& description() const { return description_; }
    const QStringList& positional() const { return positional_; }
    [[nodiscard]] bool isSet(const QString& option) const;
    [[nodiscard]] QString value(const QString& option) const;
    // Every value of an option given more than once, in order.
    [[nodiscard]] QStringList values(const QString& option) const;
    [[nodiscard]] bool json() const;

    // Prints the usage error and the hint to --help; returns Usage.
    [[nodiscard]] ExitCode usageError(const QString& message) const;
    // Prints the error (as JSON too under --json); returns Failed.
    [[nodiscard]] ExitCode fail(const QString& message) const;
    // The same for a repository operation's failure: under --json the
    // document carries its outcome category and code beside the message.
    [[nodiscard]] ExitCode fail(const QString& message, const ovrarepo::Outcome& outcome) const;

    // The exit status for a parse result other than Run.
    [[nodiscard]] static int exitFor(Parsed parsed);

private:
    void applyEnvironment() const;
    // The parser's error as the tool words every usage error.
    [[nodiscard]] QString optionError() const;

    CommandDescription description_;
    QCommandLineParser parser_;
    QStringList positional_;
};
