/*
 * Makes a test program runnable by another user by copying what that user cannot get at. The
 * constructor opens up a temporary folder, asks ldd for the libraries, copies the executable and
 * the out-of-reach libraries, then sets the permissions. It stops at the first failure with
 * reason_ filled in, and an empty reason_ is what isValid() reports as success.
 */
#include "ReachableCopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <sys/stat.h>

namespace ovratest {
namespace {

// Picks one permission class as the kernel does: the first match decides, even if a later class
// would allow more. For a folder of mode 0705 and a user in its group, the group bits (0) refuse
// although others may enter. Only the one gid is compared, and root's exemption is left to the
// callers.
bool userMay(const struct stat& info, uid_t uid, gid_t gid, mode_t ownerBit, mode_t groupBit, mode_t otherBit)
{
    if (info.st_uid == uid)
        return info.st_mode & ownerBit;
    if (info.st_gid == gid)
        return info.st_mode & groupBit;
    return info.st_mode & otherBit;
}

// The libraries `executable` loads, as the dynamic loader resolves them.
bool loadedLibraries(const QString& executable, QStringList* libraries, QString* reason)
{
    const QString ldd = QStandardPaths::findExecutable(QStringLiteral("ldd"));
    if (ldd.isEmpty()) {
        *reason = QStringLiteral("there is no ldd to list the libraries of ") + executable;
        return false;
    }
    QProcess p;
    p.start(ldd, {executable});
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *reason = QStringLiteral("ldd %1 failed: %2").arg(executable, QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    // Takes the path from lines like "libfoo.so.1 => /opt/lib/libfoo.so.1 (0x7f00)". Lines without
    // an arrow and a path, such as those for the vdso and the loader itself, do not match and are
    // left out.
    static const QRegularExpression resolved(QStringLiteral("=> (/\\S+) \\("));
    auto it = resolved.globalMatch(QString::fromLocal8Bit(p.readAllStandardOutput()));
    while (it.hasNext())
        libraries->append(it.next().captured(1));
    return true;
}

} // namespace

bool ReachableCopy::reachable(const QString& path, uid_t uid, gid_t gid)
{
    // Walks up from the parent: for /home/u/test it checks /home/u, /home and /. The last
    // component itself is not checked, so callers test a file's read permission separately.
    QString at = QFileInfo(path).absoluteFilePath();
    for (;;) {
        const QString folder = QFileInfo(at).path();
        struct stat info;
        if (::stat(QFile::encodeName(folder).constData(), &info) != 0)
            return false;
        // Root passes whatever the bits say, but a folder that cannot be examined still ends the
        // walk with false.
        if (uid != 0 && !userMay(info, uid, gid, S_IXUSR, S_IXGRP, S_IXOTH))
            return false;
        // The parent of "/" is "/" again, which ends the loop.
        if (folder == at)
            return true;
        at = folder;
    }
}

ReachableCopy::ReachableCopy(const QString& executable, uid_t uid, gid_t gid)
    : dir_(QDir::tempPath() + QStringLiteral("/ovra-reachable-XXXXXX"))
{
    // Each early return must set reason_ first, or a half-made copy would pass as valid. The other
    // getters mean something only when isValid() is true.
    if (!dir_.isValid()) {
        reason_ = QStringLiteral("cannot make a temporary folder: ") + dir_.errorString();
        return;
    }
    // QTemporaryDir makes it private; the other user must enter and read it.
    if (::chmod(QFile::encodeName(dir_.path()).constData(), 0755) != 0 || !reachable(dir_.path() + "/x", uid, gid)) {
        reason_ = QStringLiteral("the temporary folder %1 is out of reach of uid %2 (set TMPDIR to a folder every "
                                 "user may enter)")
                      .arg(dir_.path())
                      .arg(uid);
        return;
    }
    QStringList libraries;
    if (!loadedLibraries(executable, &libraries, &reason_))
        return;
    libraries_ = dir_.path() + QStringLiteral("/lib");
    executable_ = dir_.path() + QLatin1Char('/') + QFileInfo(executable).fileName();
    if (!QDir().mkpath(libraries_) || !QFile::copy(executable, executable_)) {
        reason_ = QStringLiteral("cannot copy %1 into %2").arg(executable, dir_.path());
        return;
    }
    // Libraries the user can already read and reach, typically the system's, stay where they are.
    // One in a build tree under a 0700 home folder is copied.
    for (const QString& library : libraries) {
        struct stat info;
        const bool readable = ::stat(QFile::encodeName(library).constData(), &info) == 0
                              && (uid == 0 || userMay(info, uid, gid, S_IRUSR, S_IRGRP, S_IROTH));
        if (readable && reachable(library, uid, gid))
            continue;
        // The file name is kept because the loader looks for the library under that name.
        if (!QFile::copy(library, libraries_ + QLatin1Char('/') + QFileInfo(library).fileName())) {
            reason_ = QStringLiteral("cannot copy %1 into %2").arg(library, libraries_);
            return;
        }
    }
    // Copies are made with the source's permissions; everyone reads them.
    QDir lib(libraries_);
    // The result is mode 0644, whatever the source file had.
    for (const QString& name : lib.entryList(QDir::Files))
        QFile::setPermissions(lib.filePath(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                                      | QFile::ReadOther | QFile::ReadUser);
    // Mode 0755: a folder needs the execute bit for others before they can open files in it, and
    // mkpath() left the mode to the umask.
    QFile::setPermissions(libraries_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                          | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther | QFile::ReadUser
                                          | QFile::ExeUser);
    QFile::setPermissions(executable_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                           | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther | QFile::ReadUser
                                           | QFile::ExeUser);
}

QByteArray ReachableCopy::environment() const
{
    // Ready to use as one entry of a process environment. Only the copies are in this folder; the
    // loader finds the other libraries where it normally would.
    return QByteArrayLiteral("LD_LIBRARY_PATH=") + QFile::encodeName(libraries_);
}

} // namespace ovratest
