// A second installing process for the repository tests: runs
// repository_fetch_child (FetchChild.cpp) with the given arguments and kills
// it (SIGKILL, by its pid) if it still runs when this object goes. Thread
// contract: the test's thread.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace repotest {

class FetchChildProcess {
public:
    // ROOT URL PUBLIC_KEY PACKAGE [--file-size-limit=N] [--kill-at=STEP] [--lock-timeout=MS]
    explicit FetchChildProcess(const QStringList& args);
    ~FetchChildProcess();
    FetchChildProcess(const FetchChildProcess&) = delete;
    FetchChildProcess& operator=(const FetchChildProcess&) = delete;

    [[nodiscard]] bool started();
    bool finished() const { return process_.state() == QProcess::NotRunning; }
    // Bounded wait for the end, running the caller's event loop meanwhile.
    [[nodiscard]] bool waitFinished(int timeoutMs = 30000);
    void killNow();
    // The exit code; -1 when it died of a signal.
    int exitCode() const;
    bool diedOfSigkill() const;
    QString output();

private:
    QProcess process_;
    QString output_;
};

} // namespace repotest
