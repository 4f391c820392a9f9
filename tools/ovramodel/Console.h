// Where the tool's output goes: results on standard output (text or one JSON
// document), everything else on standard error: errors, each prefixed with
// the command that reports them, and progress, which --quiet silences.
// Secrets are never handed to it.
//
// Thread contract: main thread only.
#pragma once

#include <QJsonObject>
#include <QString>

class Console {
public:
    // Text on standard output, as given (callers add the newline).
    static void out(const QString& text);
    // One JSON document on standard output, indented, keys in sorted order.
    static void json(const QJsonObject& document);
    // "ovramodel COMMAND: message" on standard error.
    static void error(const QString& command, const QString& message);
    // Progress and notes, as given, on standard error; nothing when quiet.
    static void progress(const QString& text);
    static void setQuiet(bool quiet);
    [[nodiscard]] static bool quiet();
    // For commands run with --json: the error on standard error, and
    // {"error": message} on standard output so that a reader always gets a
    // document.
    static void jsonError(const QString& command, const QString& message);
    static void flush();
    // Flushes both streams and ends the process with `status` at once,
    // without tearing down the application object: for a command that gives
    // up while fetches still run inside the host's package source, whose
    // transfers must not be destroyed half-way.
    [[noreturn]] static void exitNow(int status);
};
