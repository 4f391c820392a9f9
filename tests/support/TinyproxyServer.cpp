/*
 * Runs one tinyproxy child process on loopback: start() picks a port, writes a configuration into
 * the temporary folder, spawns the program and polls until it accepts connections, and stop() ends
 * it. pid_ carries the state between them: above zero there is a child to signal and reap,
 * otherwise stop() returns at once. requests() parses the log file that the written configuration
 * names, so it still works after stop().
 */
#include "TinyproxyServer.h"

#include "LoopbackProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <csignal>
#include <sys/wait.h>

namespace ovratest {
namespace {

constexpr int kStartTimeoutMs = 10000;

} // namespace

TinyproxyServer::TinyproxyServer() = default;

TinyproxyServer::~TinyproxyServer() { stop(); }

QString TinyproxyServer::binary()
{
    return serverProgram("OVRA_TINYPROXY", QStringLiteral("/usr/bin/tinyproxy"), QStringLiteral("tinyproxy"));
}

QString TinyproxyServer::url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

bool TinyproxyServer::start(const Options& options)
{
    // pid_ holds a single child, so one left from an earlier start() has to be ended before its
    // pid is overwritten.
    stop();
    error_.clear();
    if (!readyToStart(tmp_.isValid(), binary(), QStringLiteral("tinyproxy"), QStringLiteral("tinyproxy"), &error_))
        return false;
    port_ = freeLoopbackPort();
    if (port_ == 0) {
        error_ = QStringLiteral("no free loopback port");
        return false;
    }
    const QString d = tmp_.path();
    QByteArray conf = "Port " + QByteArray::number(port_) + "\n"
        "Listen 127.0.0.1\n"
        "Timeout 60\n"
        "LogFile \"" + QFile::encodeName(d) + "/tinyproxy.log\"\n"
        "LogLevel Info\n"
        "PidFile \"" + QFile::encodeName(d) + "/tinyproxy.pid\"\n"
        "MaxClients 32\n"
        "Allow 127.0.0.1\n"
        "DisableViaHeader Yes\n";
    if (!options.user.isEmpty())
        conf += "BasicAuth " + options.user.toUtf8() + ' ' + options.password.toUtf8() + '\n';
    const QString confPath = d + "/tinyproxy.conf";
    {
        QFile f(confPath);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(conf) != conf.size()) {
            error_ = QStringLiteral("cannot write %1").arg(confPath);
            return false;
        }
    }
    // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself and not a parent that
    // exits after forking.
    pid_ = spawnProcess(binary(), {QStringLiteral("-d"), QStringLiteral("-c"), confPath}, d + "/stderr.log", &error_);
    if (pid_ < 0)
        return false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < kStartTimeoutMs) {
        int status = 0;
        // Checked before the port, so that a proxy that exits early is reported with its own
        // stderr text instead of running into the timeout. waitpid() has reaped the child here;
        // pid_ goes back to -1 so that stop() cannot signal a pid the system may have reused.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = QStringLiteral("tinyproxy exited at start: %1").arg(readText(d + "/stderr.log").trimmed());
            return false;
        }
        // The port was chosen before the child bound it, so another process could have taken it in
        // between. An accepted connection alone would not show whose it is, hence the second
        // condition on pid_.
        if (acceptsConnections(port_) && listensOn(pid_, port_))
            return true;
        pause10ms();
    }
    error_ = QStringLiteral("tinyproxy did not accept connections within %1 ms").arg(kStartTimeoutMs);
    stop();
    return false;
}

void TinyproxyServer::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    reapProcess(pid_, 5000);
    pid_ = -1;
}

QStringList TinyproxyServer::requests() const
{
    QStringList out;
    static const QRegularExpression line(QStringLiteral("Request \\(file descriptor \\d+\\): (.*)$"));
    for (const QString& l : readText(tmp_.path() + "/tinyproxy.log").split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = line.match(l);
        if (m.hasMatch())
            out.append(m.captured(1).trimmed());
    }
    return out;
}

} // namespace ovratest
