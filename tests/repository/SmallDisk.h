// A tmpfs of a given size mounted at a folder of the test (made as needed)
// while the object lives: a file system that fills, for the faults of a full
// disk. Mounting needs root (or CAP_SYS_ADMIN); where it is refused,
// mounted() is false and problem() says why, for the test's skip.
// Thread contract: the test's thread.
#pragma once

#include <QByteArray>
#include <QString>

namespace repotest {

class SmallDisk {
public:
    SmallDisk(const QString& dir, qint64 bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    QString problem() const { return problem_; }
    // Bytes free for an unprivileged writer; -1 when not known.
    qint64 freeBytes() const;
    // Fills the disk with a file `name` until no byte more fits.
    [[nodiscard]] bool fill(const QString& name) const;

private:
    QByteArray dir_;
    bool mounted_ = false;
    QString problem_;
};

} // namespace repotest
