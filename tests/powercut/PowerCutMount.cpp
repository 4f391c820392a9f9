/*
 * Runs the simulator as a child process and controls its life through the mount. Starting spawns
 * it and waits for one byte on a pipe that says the mount is up. From then on it ends by a power
 * cut requested through the mount point or by an unmount, and both paths collect its exit status
 * in the same wait. The pid is the shared state: a positive value means a child not yet reaped,
 * and cutting, stopping and destruction all depend on it.
 */
#include "PowerCutMount.h"

#include "PowerCutControl.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

extern char** environ;

namespace powercut {
namespace {

// Waits for `fd` to become readable; false on time-out.
bool readable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    int r;
    // A signal interrupts poll() with EINTR, which is neither a time-out nor an error here, so the
    // wait is started again.
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// The processes with a working folder or an open file below `mountPoint`,
// as "pid (name)" items: who keeps a busy mount busy.
QString holdersOf(const QByteArray& mountPoint)
{
    // The trailing slash keeps a sibling out: for /tmp/mnt, a file in /tmp/mnt2 does not match. An
    // open descriptor on the mount point itself is compared separately, without the slash.
    const QString below = QFile::decodeName(mountPoint) + QLatin1Char('/');
    QStringList found;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool numeric = false;
        pid.toInt(&numeric);
        if (!numeric)
            continue;
        const QString proc = QStringLiteral("/proc/") + pid;
        bool holds = QFileInfo(proc + QStringLiteral("/cwd")).symLinkTarget().startsWith(below);
        const QFileInfoList fds = QDir(proc + QStringLiteral("/fd")).entryInfoList(QDir::System | QDir::NoDotAndDotDot);
        for (int i = 0; !holds && i < fds.size(); ++i)
            holds = fds[i].symLinkTarget().startsWith(below) || fds[i].symLinkTarget() == below.chopped(1);
        if (holds) {
            QFile comm(proc + QStringLiteral("/comm"));
            const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed() : QString();
            found << QStringLiteral("%1 (%2)").arg(pid, name);
        }
    }
    return found.join(QStringLiteral(", "));
}

} // namespace

PowerCutMount::~PowerCutMount()
{
    // stop() forgets the pid once the simulator has ended, well or not: only
    // one still running is killed (never kill(-1)).
    if (pid_ > 0 && !stop() && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        (void)waitForExit(10000);
        ::umount2(mountPoint_.constData(), MNT_DETACH);
    }
    if (pidFd_ >= 0)
        ::close(pidFd_);
}

QString PowerCutMount::log() const
{
    QFile f(logPath_);
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.read(4096)).trimmed() : QString();
}

bool PowerCutMount::start(const QString& backing, const QString& mountPoint, int timeoutMs)
{
    error_.clear();
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        error_ = QStringLiteral("/dev/fuse cannot be opened: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    QDir().mkpath(mountPoint);
    mountPoint_ = QFile::encodeName(QDir::cleanPath(mountPoint));
    // Beside the backing folder, not in it, so the log never shows up among the files being
    // compared: /x/backing gives /x/backing.log.
    logPath_ = QDir::cleanPath(backing) + QStringLiteral(".log");
    int ready[2];
    // Both ends start close-on-exec, then the flag is cleared on the write end alone. The child
    // inherits just that one and learns its number from the last argument.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::fcntl(ready[1], F_SETFD, 0) != 0) {
        error_ = QStringLiteral("no pipe");
        return false;
    }
    const QByteArray program = OVRA_POWERCUT_FS;
    const QByteArray backingName = QFile::encodeName(QDir::cleanPath(backing));
    const QByteArray fd = QByteArray::number(ready[1]);
    const QByteArray logName = QFile::encodeName(logPath_);
    // The pointers refer to the byte arrays above, which must stay alive and unchanged until
    // posix_spawn() returns.
    std::vector<char*> argv = {const_cast<char*>(program.constData()), const_cast<char*>(backingName.constData()),
                               const_cast<char*>(mountPoint_.constData()), const_cast<char*>(fd.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, logName.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawn(&pid_, program.constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // posix_spawn() returns the error number itself and does not report through errno, so
    // strerror() is given `spawned`.
    if (spawned != 0) {
        pid_ = -1;
        ::close(ready[0]);
        error_ = QStringLiteral("cannot start %1: %2").arg(QString::fromLocal8Bit(program), QString::fromLocal8Bit(std::strerror(spawned)));
        return false;
    }
    // A pidfd becomes readable when the process ends, which allows a wait with a time limit. If
    // the call fails, the value is -1 and waitForExit() only polls once.
    pidFd_ = int(::syscall(SYS_pidfd_open, pid_, 0));
    char byte = 0;
    // The parent has closed its write end, so a child that dies early hangs up the pipe. poll()
    // then returns at once and read() gives 0, not 1, so this fails without using up the time-out.
    const bool up = readable(ready[0], timeoutMs) && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (up)
        return true;
    const int status = waitForExit(up ? 0 : 2000);
    // -1 with the pid still set means the child is still running after two seconds. It is killed
    // and reaped before its mount is detached.
    if (status == -1 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        (void)waitForExit(10000);
        ::umount2(mountPoint_.constData(), MNT_DETACH);
    }
    error_ = QStringLiteral("the simulator did not mount %1: %2").arg(QString::fromLocal8Bit(mountPoint_), log());
    return false;
}

// Returns the exit code, or 128 plus the signal number, so a child ended by SIGKILL (9) gives 137.
// -1 means that no exit was collected, and the pid is then kept for a later attempt.
int PowerCutMount::waitForExit(int timeoutMs)
{
    if (pid_ <= 0)
        return -1;
    if (pidFd_ >= 0 && !readable(pidFd_, timeoutMs))
        return -1;
    int status = 0;
    if (::waitpid(pid_, &status, pidFd_ >= 0 ? 0 : WNOHANG) != pid_)
        return -1;
    // Once reaped, the number may be given to another process, so it must not be signalled or
    // waited for again.
    pid_ = -1;
    if (pidFd_ >= 0) {
        ::close(pidFd_);
        pidFd_ = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool PowerCutMount::cut(int timeoutMs)
{
    if (pid_ <= 0) {
        error_ = QStringLiteral("the simulator is not running");
        return false;
    }
    cutPowerAt(mountPoint_.constData());
    // The exit status decides whether the cut worked. A time-out gives -1, which also counts as
    // failure and leaves the pid set for the destructor.
    const int status = waitForExit(timeoutMs);
    // The mount of a file system that ended is dead: only detached.
    ::umount2(mountPoint_.constData(), MNT_DETACH);
    if (status != 0) {
        error_ = QStringLiteral("the simulator did not end cleanly at the cut (%1): %2").arg(status).arg(log());
        return false;
    }
    return true;
}

bool PowerCutMount::stop(int timeoutMs)
{
    if (pid_ <= 0)
        return true;
    // A process that has just ended may still hold a file below the mount
    // for a moment (busy): asked again for half the time. A lazy unmount
    // after that ends the simulator only once the last holder lets go, so
    // whoever holds it is named if the simulator does not end in time.
    QElapsedTimer clock;
    clock.start();
    QString holders;
    while (::umount2(mountPoint_.constData(), 0) != 0) {
        if (errno != EBUSY || clock.elapsed() >= timeoutMs / 2) {
            // Looked up before the lazy unmount, because afterwards the paths in /proc no longer
            // lead through the mount point.
            holders = holdersOf(mountPoint_);
            ::umount2(mountPoint_.constData(), MNT_DETACH);
            break;
        }
        const timespec pause{0, 20 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    // Waits for what is left of the time, but at least a second: with a limit of 1500 ms and 750
    // ms spent on a busy mount, the remaining 750 is raised to 1000.
    const int status = waitForExit(int(qMax<qint64>(timeoutMs - clock.elapsed(), 1000)));
    if (status != 0) {
        error_ = QStringLiteral("the simulator did not stop cleanly (%1)%2: %3")
                     .arg(status)
                     .arg(holders.isEmpty() ? QString() : QStringLiteral("; held by ") + holders)
                     .arg(log());
        return false;
    }
    return true;
}

} // namespace powercut
