#include "LoopbackProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

// Binding to port 0 makes the kernel choose a free port, which getsockname() reads back. The
// socket is closed before returning, so the port is not reserved and another process may take it
// first.
int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

// Works in two steps: collects the inodes of the listening sockets on this address, then looks for
// one of them among the descriptors of `pid`.
bool listensOn(pid_t pid, int port)
{
    // The kernel's table of TCP sockets: "sl local rem st ... inode", the
    // local address as hex "0100007F:1F90", LISTEN as state 0A.
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    // The port is padded to four hex digits as in the table: 80 becomes "50", then "0050".
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QSet<QByteArray> inodes;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // The size check guards f[9] against short lines, such as the empty one after the last
        // newline.
        if (f.size() > 9 && f[1] == local && f[3] == "0A")
            inodes.insert("socket:[" + f[9] + "]");
    }
    if (inodes.isEmpty())
        return false;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    // Socket links point at no real file, and QDir lists such broken links only with the System
    // filter.
    for (const QString& fd : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const QByteArray path = QFile::encodeName(fds + QLatin1Char('/') + fd);
        const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
        if (n > 0 && inodes.contains(QByteArray(target, int(n))))
            return true;
    }
    return false;
}

// Success means that execve() took place, not that the server listens yet. The caller then owns
// the pid and must reap it; after -1 there is nothing left to reap.
pid_t spawnProcess(const QString& program, const QStringList& arguments, const QString& outputFile, QString* error)
{
    std::vector<QByteArray> words{QFile::encodeName(program)};
    for (const QString& a : arguments)
        words.push_back(a.toLocal8Bit());
    // argv points into the buffers of `words`, which must stay alive and unchanged until the fork.
    std::vector<char*> argv;
    for (QByteArray& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const QByteArray out = QFile::encodeName(outputFile);
    // Everything the child needs is opened before fork(): between fork() and
    // execve() a child of a threaded process may only make async-signal-safe calls.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int log = ::open(out.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (in < 0 || log < 0) {
        // Saved first, because close() may overwrite errno.
        const int e = errno;
        if (in >= 0)
            ::close(in);
        if (log >= 0)
            ::close(log);
        *error = QStringLiteral("cannot start %1: %2: %3").arg(program, outputFile, QString::fromLocal8Bit(std::strerror(e)));
        return -1;
    }
    // A test that crashes must not leave its servers running: the server gets
    // SIGTERM when the thread that started it ends. That is the thread, not
    // the process, so it is asked only from the main thread, which lives as
    // long as the test program does; servers started elsewhere are stopped by
    // their owners only.
    const bool tieToParent = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
    const pid_t parent = ::getpid();
    int report[2];
    // Tells the parent how execve() went: success closes the child's write end, so read() returns
    // 0; failure sends the errno value through it.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(in);
        ::close(log);
        *error = QStringLiteral("cannot start %1: %2").arg(program, QString::fromLocal8Bit(std::strerror(e)));
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The parent may have ended before prctl() took effect, and then no signal would come; a
        // changed getppid() reveals that.
        if (tieToParent && (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent))
            ::_exit(127);
        // The copies made by dup2() lack close-on-exec, so they survive execve(). It does no PATH
        // search and returns only on failure.
        if (::dup2(in, 0) >= 0 && ::dup2(log, 1) >= 0 && ::dup2(log, 2) >= 0)
            ::execve(argv.front(), argv.data(), environ);
        const int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    const int forkErrno = errno;
    ::close(in);
    ::close(log);
    ::close(report[1]);
    int childErrno = 0;
    ssize_t got = -1;
    if (pid > 0) {
        do
            got = ::read(report[0], &childErrno, sizeof childErrno);
        while (got < 0 && errno == EINTR);
    }
    ::close(report[0]);
    if (pid < 0 || got == static_cast<ssize_t>(sizeof childErrno)) {
        const int e = pid < 0 ? forkErrno : childErrno;
        // The child that failed to start is reaped here, or it would stay a zombie.
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
        *error = QStringLiteral("cannot start %1: %2").arg(program, QString::fromLocal8Bit(std::strerror(e)));
        return -1;
    }
    return pid;
}

// Sends no signal before the bound passes, so a server must already have been told to stop to end
// gracefully.
void reapProcess(pid_t pid, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // Skips 0 and -1, the failed spawn's result; kill() with -1 would signal every process it may
    // reach.
    while (pid > 0) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, for instance because it was reaped
        // earlier.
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
    // A path from the environment is returned unchecked, so a wrong one shows up only when the
    // spawn fails.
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
