/*
 * Starts the child on construction and guarantees that it is dead and reaped on destruction.
 * Callers confirm the start, wait for the end or kill it, and only then ask how it ended, since
 * the exit queries describe a finished process.
 */
#include "FetchChildProcess.h"

#include "EventLoopWait.h"

#include <csignal>
#include <sys/types.h>

namespace repotest {

FetchChildProcess::FetchChildProcess(const QStringList& args)
{
    process_.setProgram(QStringLiteral(OVRA_FETCH_CHILD));
    process_.setArguments(args);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start();
}

FetchChildProcess::~FetchChildProcess()
{
    if (process_.state() != QProcess::NotRunning)
        killNow();
}

bool FetchChildProcess::started() { return process_.waitForStarted(10000); }

bool FetchChildProcess::waitFinished(int timeoutMs)
{
    return ovratest::waitUntil([this] { return finished(); }, timeoutMs);
}

void FetchChildProcess::killNow()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
    process_.waitForFinished(10000); // reaped: its pid no longer holds the lock
}

int FetchChildProcess::exitCode() const
{
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

bool FetchChildProcess::diedOfSigkill() const
{
    // On Unix, QProcess reports the signal number as the exit code after a crash exit.
    return process_.exitStatus() == QProcess::CrashExit && process_.exitCode() == SIGKILL;
}

QString FetchChildProcess::output()
{
    // Reading drains the pipes, so the text is accumulated and repeated calls return everything so
    // far.
    output_ += QString::fromLocal8Bit(process_.readAllStandardOutput() + process_.readAllStandardError());
    return output_.trimmed();
}

} // namespace repotest
