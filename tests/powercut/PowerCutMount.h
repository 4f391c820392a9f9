// One running power-cut simulator (ovra_powercut_fs) for a test: started on
// a mount point over a backing folder, and ended by a power cut or a clean
// unmount, waiting for it by its pid (a pidfd) and unmounting. Where FUSE
// cannot be mounted, start() says why, for the test to skip.
// Thread contract: the test's thread.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace powercut {

class PowerCutMount {
public:
    PowerCutMount() = default;
    ~PowerCutMount();
    PowerCutMount(const PowerCutMount&) = delete;
    PowerCutMount& operator=(const PowerCutMount&) = delete;

    // Mounts `backing` (an existing folder) at `mountPoint` (made if need
    // be); false with errorString() when it did not come up within the time.
    [[nodiscard]] bool start(const QString& backing, const QString& mountPoint, int timeoutMs = 10000);
    // Cuts the power (unless a process on the mount did already): the
    // backing folder then holds what was synced. False when the simulator
    // did not end within the time, or failed to write the backing folder.
    [[nodiscard]] bool cut(int timeoutMs = 10000);
    // Unmounts: the backing folder holds everything written.
    [[nodiscard]] bool stop(int timeoutMs = 10000);
    bool running() const { return pid_ > 0; }
    const QString& errorString() const { return error_; }

private:
    // Waits for the simulator to end: its exit status, or -1.
    int waitForExit(int timeoutMs);
    QString log() const;

    pid_t pid_ = -1;
    int pidFd_ = -1;
    QByteArray mountPoint_;
    QString logPath_;
    QString error_;
};

} // namespace powercut
