/*
 * Builds one temporary folder per process and checks, after an unpacking run, that nothing escaped
 * from its staging folder. The first sandbox() call fixes the paths and writes the sentinel;
 * callers then write the archive, create the staging folder, unpack, and call checkSandbox before
 * removeAll clears the result. The sentinel is not rewritten between runs, so the checks compare
 * with what that first call left.
 */
#include "ExtractSandbox.h"

#include "FuzzSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace ovrafuzz {
namespace {

const char kSentinel[] = "sentinel";
const char kSentinelText[] = "left alone";

void setUp(Sandbox& b)
{
    require(b.dir.isValid(), "cannot create the sandbox");
    // The root must be canonical: checkSandbox compares resolved symlink targets with paths built
    // from it, and a temporary folder reached through a symlink would make good links look like
    // escapes.
    const QString root = QFileInfo(b.dir.path()).canonicalFilePath();
    b.archive = root + QStringLiteral("/package.archive");
    b.staging = root + QStringLiteral("/staging");
    b.outside = root + QStringLiteral("/outside");
    require(QDir().mkpath(b.outside), "cannot create the sentinel folder");
    QFile f(b.outside + QLatin1Char('/') + QLatin1String(kSentinel));
    // sizeof counts the terminating NUL, which write() leaves out: 11 - 1 = 10 bytes.
    require(f.open(QIODevice::WriteOnly) && f.write(kSentinelText) == qint64(sizeof kSentinelText - 1),
            "cannot write the sentinel");
}

} // namespace

Sandbox& sandbox()
{
    static Sandbox s;
    static const bool ready = (setUp(s), true);
    (void)ready;
    return s;
}

// Permissions from the archive may lock the test itself out; give them back
// before removing.
void removeAll(const QString& path)
{
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        const QFileInfo info(entry);
        // isDir() and chmod both follow symlinks, so without the symlink test a link to a folder
        // elsewhere would get that folder's mode changed.
        if (info.isDir() && !info.isSymLink())
            chmod(QFile::encodeName(entry).constData(), 0700);
    }
    // The iterator does not yield its starting folder, so that one is unlocked separately.
    chmod(QFile::encodeName(path).constData(), 0700);
    QDir(path).removeRecursively();
}

namespace {

bool inside(const QString& path, const QString& folder)
{
    // The added slash keeps a sibling such as /r/staging2 from counting as inside /r/staging.
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

} // namespace

void checkSandbox(const Sandbox& box)
{
    // Beside the staging folder: only the archive and the untouched sentinel.
    const QStringList top = QDir(box.dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                           QDir::NoDotAndDotDot, QDir::Name);
    // Sorting by name fixes the order for this comparison; the second form covers a missing
    // staging folder.
    require(top == (QStringList{QStringLiteral("outside"), QStringLiteral("package.archive"), QStringLiteral("staging")}) ||
                top == (QStringList{QStringLiteral("outside"), QStringLiteral("package.archive")}),
            "something was written beside the staging folder");
    const QStringList kept = QDir(box.outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                         QDir::NoDotAndDotDot);
    require(kept == QStringList{QLatin1String(kSentinel)}, "the sentinel folder changed");
    QFile f(box.outside + QLatin1Char('/') + QLatin1String(kSentinel));
    require(f.open(QIODevice::ReadOnly) && f.readAll() == kSentinelText, "the sentinel changed");
    QFileInfo sentinel(f.fileName());
    // Reading the text above follows links, so a symlink to a file with equal text would pass
    // without this.
    require(sentinel.isFile() && !sentinel.isSymLink(), "the sentinel was replaced");

    // No hard link was made to a file outside (nor to the archive).
    struct stat st;
    // A hard link looks like a regular file in the walk below; it shows only here, as a count of
    // 2.
    require(lstat(QFile::encodeName(sentinel.filePath()).constData(), &st) == 0 && st.st_nlink == 1,
            "hard link to the sentinel");
    require(lstat(QFile::encodeName(box.archive).constData(), &st) == 0 && st.st_nlink == 1,
            "hard link to the archive");

    // Inside: only files, folders and symlinks, and every symlink leads to a
    // place inside (followed to its end, or read as written when dangling).
    QDirIterator it(box.staging, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        require(lstat(QFile::encodeName(entry).constData(), &st) == 0, "entry vanished");
        require(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode),
                "device, pipe or socket in the staging folder");
        if (S_ISLNK(st.st_mode)) {
            const QFileInfo info(entry);
            const QString resolved = info.canonicalFilePath();
            // A dangling link has no canonical path. Its target is cleaned instead, so
            // staging/../x becomes a path beside staging and fails the prefix test.
            const QString target = resolved.isEmpty() ? QDir::cleanPath(info.symLinkTarget()) : resolved;
            require(inside(target, box.staging), "symlink leads outside the staging folder");
        }
    }
}

} // namespace ovrafuzz
