/*
 * Runs the built ovramodel once per call and turns the outcome into a value the tests can check.
 * The constructor prepares one environment and its folders; each run gives them to a new process,
 * feeds it the input, waits with a limit, then collects exit code and output. A failed start, a
 * hang, a crash or a tagged Qt message is recorded as a test failure here, but a result is still
 * returned, so the calling test goes on.
 */
#include "ToolRunner.h"

#include <QDir>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

namespace tooltest {

namespace {

// The constructor puts this tag into QT_MESSAGE_PATTERN and run() searches standard error for it,
// so both must use the same text.
const char kQtTag[] = "qt-message:";

} // namespace

QJsonObject ToolResult::json() const
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(out, &error);
    // A top-level array parses without an error, so being an object is checked separately.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        ADD_FAILURE() << "standard output is not one JSON object (" << error.errorString().toStdString() << "): "
                      << describe();
        return QJsonObject();
    }
    return doc.object();
}

std::string ToolResult::describe() const
{
    return "exit " + std::to_string(exitCode) + (finished ? "" : " (did not finish)") + "\n--- stdout:\n" +
           out.toStdString() + "\n--- stderr:\n" + err.toStdString();
}

ToolRunner::ToolRunner(const QString& home) : home_(home), env_(QProcessEnvironment::systemEnvironment())
{
    for (const char* name : {"OVRA_SETTINGS", "OVRA_CATALOG_KEY_FILE", "OVRA_LIBRARY", "OVRA_REPOSITORY_KEY"})
        env_.remove(QLatin1String(name));
    for (const char* sub : {"config", "data", "etc", "tmp", "cache"})
        QDir().mkpath(home_ + QLatin1Char('/') + QLatin1String(sub));
    env_.insert(QStringLiteral("HOME"), home_);
    env_.insert(QStringLiteral("XDG_CONFIG_HOME"), home_ + QStringLiteral("/config"));
    env_.insert(QStringLiteral("XDG_DATA_HOME"), home_ + QStringLiteral("/data"));
    env_.insert(QStringLiteral("XDG_CONFIG_DIRS"), home_ + QStringLiteral("/etc"));
    env_.insert(QStringLiteral("XDG_CACHE_HOME"), home_ + QStringLiteral("/cache"));
    env_.insert(QStringLiteral("TMPDIR"), home_ + QStringLiteral("/tmp"));
    env_.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QLatin1String(kQtTag) + QStringLiteral(" %{type}: %{message}"));
}

QString ToolRunner::executable() { return QStringLiteral(OVRAMODEL_EXE); }

QString ToolRunner::library() { return QStringLiteral(OVRA_COMPONENT_LIBRARY); }

ToolResult ToolRunner::run(const QStringList& arguments, const QByteArray& input, int timeoutMs) const
{
    ToolResult r;
    QProcess process;
    process.setProcessEnvironment(env_);
    process.setWorkingDirectory(home_);
    if (!stderrFile_.isEmpty())
        process.setStandardErrorFile(stderrFile_, QIODevice::Append);
    if (!stdoutFile_.isEmpty())
        process.setStandardOutputFile(stdoutFile_, QIODevice::Append);
    process.start(executable(), arguments);
    if (!process.waitForStarted(10000)) {
        ADD_FAILURE() << "cannot start " << executable().toStdString() << ": " << process.errorString().toStdString();
        return r;
    }
    if (!input.isEmpty())
        process.write(input);
    // The child sees end of file once the written input is through; without this, a command that
    // reads standard input would wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        // After a kill the result keeps its defaults, false and -1, so the check below reports the
        // run a second time, now with its output.
        process.kill();
        process.waitForFinished(10000);
        ADD_FAILURE() << "ovramodel " << arguments.join(' ').toStdString() << " did not finish within " << timeoutMs
                      << " ms";
    } else {
        r.finished = process.exitStatus() == QProcess::NormalExit;
        r.exitCode = process.exitCode();
    }
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    if (!r.finished)
        ADD_FAILURE() << "ovramodel " << arguments.join(' ').toStdString() << " crashed or hung: " << r.describe();
    if (r.err.contains(kQtTag))
        ADD_FAILURE() << "ovramodel " << arguments.join(' ').toStdString() << " printed Qt messages: " << r.describe();
    return r;
}

} // namespace tooltest
