/*
 * Writes UTF-8 bytes straight to the C streams, whatever the locale. Writers to standard error
 * flush standard output first, so that the two read in the order they were written when they share
 * a terminal or a file. The quiet flag is the only state, and it silences progress() but not
 * errors.
 */
#include "Console.h"

#include <QJsonDocument>

#include <cstdio>
#include <cstdlib>

namespace {

bool quietRun = false; // main thread only, like the class

} // namespace

void Console::out(const QString& text)
{
    // Not flushed here: the text may sit in the stdio buffer until a later flush or a normal exit.
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
}

void Console::json(const QJsonObject& document)
{
    const QByteArray bytes = QJsonDocument(document).toJson(QJsonDocument::Indented);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void Console::error(const QString& command, const QString& message)
{
    std::fflush(stdout);
    const QString prefix = command.isEmpty() ? QStringLiteral("ovramodel") : QStringLiteral("ovramodel ") + command;
    const QByteArray bytes = (prefix + QStringLiteral(": ") + message + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

void Console::progress(const QString& text)
{
    if (quietRun)
        return;
    std::fflush(stdout);
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

void Console::setQuiet(bool quiet) { quietRun = quiet; }

bool Console::quiet() { return quietRun; }

void Console::jsonError(const QString& command, const QString& message)
{
    error(command, message);
    QJsonObject document;
    document.insert(QStringLiteral("error"), message);
    json(document);
}

void Console::flush()
{
    std::fflush(stdout);
    std::fflush(stderr);
}

void Console::exitNow(int status)
{
    // _Exit need not flush stdio, and runs no destructors or atexit handlers, so buffered text
    // could be lost without this.
    flush();
    std::_Exit(status);
}
