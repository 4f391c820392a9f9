// A copy of a test program that another user can run: the executable and
// the libraries it loads from folders that user cannot enter (the build
// tree of a clone in a 0700 home folder, say), in a temporary folder that
// every user may enter and read. Run it with environment() added, so that
// the copied libraries are found before the build tree's.
// Thread contract: one thread; the object owns the folder.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

namespace ovratest {

class ReachableCopy {
public:
    // Copies `executable` for the user `uid` of group `gid`. When it cannot
    // (no ldd, no temporary folder that user can reach, a copy failing),
    // isValid() is false and reason() says why, for the test's skip message.
    ReachableCopy(const QString& executable, uid_t uid, gid_t gid);

    [[nodiscard]] bool isValid() const { return reason_.isEmpty(); }
    [[nodiscard]] QString reason() const { return reason_; }
    [[nodiscard]] QString executable() const { return executable_; }
    // "LD_LIBRARY_PATH=<the copy's folder>".
    [[nodiscard]] QByteArray environment() const;

    // Whether `uid`/`gid` may reach `path`: every folder on its way lets
    // that user search it (by owner, group or other bits).
    [[nodiscard]] static bool reachable(const QString& path, uid_t uid, gid_t gid);

private:
    QTemporaryDir dir_;
    QString executable_;
    QString libraries_;
    QString reason_;
};

} // namespace ovratest
