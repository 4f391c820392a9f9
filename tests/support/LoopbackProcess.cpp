/*
 * Wraps the POSIX calls needed to run a server as a child process on the loopback address. The
 * usual order is readyToStart() on the result of serverProgram(), then freeLoopbackPort(),
 * spawnProcess() and, at the end, reapProcess() on the returned pid. No state is kept between
 * calls, so the caller owns the pid.
 */
#include "LoopbackProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace ovratest {

void pause10ms()
{
    const timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname() then reads back. The socket
    // is closed before the number is returned, so the port is not reserved and another process can
    // take it first; callers must be ready to retry.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool acceptsConnections(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

pid_t spawnProcess(const QString& program, const QStringList& arguments, const QString& outputFile, QString* error)
{
    std::vector<QByteArray> words{QFile::encodeName(program)};
    for (const QString& a : arguments)
        words.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    // argv points into the buffers owned by words, so words must be complete before this loop and
    // must outlive the spawn call.
    for (QByteArray& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const QByteArray out = QFile::encodeName(outputFile);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order they were added: descriptor 1 must be open on
    // the output file before descriptor 2 is made a copy of it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, words.front().constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so the message is built from rc and not from
    // errno.
    if (rc != 0) {
        *error = QStringLiteral("cannot start %1: %2").arg(program, QString::fromLocal8Bit(std::strerror(rc)));
        return -1;
    }
    return pid;
}

void reapProcess(pid_t pid, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // The condition also keeps a pid of -1 away from waitpid(), where it would mean any child of
    // this process.
    while (pid > 0) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means that there is no such child left to wait for, for example because it was
        // reaped earlier.
        if (r == pid || (r < 0 && errno == ECHILD))
            return;
        if (t.elapsed() > timeoutMs) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        pause10ms();
    }
}

QString serverProgram(const char* envVariable, const QString& usualPath, const QString& name)
{
    const QString fromEnv = qEnvironmentVariable(envVariable);
    if (!fromEnv.isEmpty())
        return fromEnv;
    if (QFileInfo(usualPath).isExecutable())
        return usualPath;
    return QStandardPaths::findExecutable(name);
}

bool readyToStart(bool haveScratch, const QString& program, const QString& name, const QString& debianPackage,
                  QString* error)
{
    if (!haveScratch) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    if (program.isEmpty()) {
        *error = QStringLiteral("%1 is not installed (Debian package %2)").arg(name, debianPackage);
        return false;
    }
    return true;
}

QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace ovratest
