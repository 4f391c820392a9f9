/*
 * Picks a parent folder for temporary files and creates a uniquely named folder inside it. make
 * hands TMPDIR and /tmp to choose, which tests them in that order and gives back a cleaned path or
 * an error. The reason a candidate is refused travels as text, and empty text means it is usable.
 */
#include "TemporaryFolder.h"

#include "Console.h"

#include <QDir>
#include <QFileInfo>


namespace {

// Empty when `path` is an absolute folder this user may create entries in,
// else the reason.
QString unusableBecause(const QString& path)
{
    if (!QDir::isAbsolutePath(path))
        return QStringLiteral("not an absolute path");
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("no such folder");
    if (!info.isDir())
        return QStringLiteral("not a folder");
    // Creating an entry in a Unix folder takes search permission as well as write permission, so
    // both are tested.
    if (!info.isWritable() || !info.isExecutable())
        return QStringLiteral("this user may not write there");
    return QString();
}

} // namespace

QString TemporaryFolder::choose(const QString& tmpdir, const QString& fallback, QString* note, QString* error)
{
    QString passedOver;
    if (!tmpdir.isEmpty()) {
        passedOver = unusableBecause(tmpdir);
        if (passedOver.isEmpty())
            return QDir::cleanPath(tmpdir);
    }
    // Reached only when tmpdir is empty or refused, so a usable tmpdir never has the fallback
    // examined.
    const QString fallbackProblem = unusableBecause(fallback);
    if (!fallbackProblem.isEmpty()) {
        *error = tmpdir.isEmpty()
                     ? QStringLiteral("no folder for temporary files: TMPDIR is not set and %1 is unusable (%2)")
                           .arg(fallback, fallbackProblem)
                     : QStringLiteral("no folder for temporary files: TMPDIR=%1 is unusable (%2), and so is %3 (%4)")
                           .arg(tmpdir, passedOver, fallback, fallbackProblem);
        return QString();
    }
    if (!tmpdir.isEmpty())
        *note = QStringLiteral("TMPDIR=%1 is unusable (%2); temporary files go to %3").arg(tmpdir, passedOver, fallback);
    return QDir::cleanPath(fallback);
}

std::unique_ptr<QTemporaryDir> TemporaryFolder::make(const QString& name, QString* error)
{
    // choose builds the note anew on each call; this flag lasts for the process and keeps later
    // calls quiet.
    static bool noted = false;
    QString note;
    const QString base = choose(qEnvironmentVariable("TMPDIR"), QStringLiteral("/tmp"), &note, error);
    if (base.isEmpty())
        return nullptr;
    if (!note.isEmpty() && !noted) {
        noted = true;
        Console::progress(QStringLiteral("ovramodel: %1\n").arg(note));
    }
    // The template carries the full path, so Qt picks no folder itself; it replaces the trailing
    // XXXXXX with random characters.
    auto folder = std::make_unique<QTemporaryDir>(base + QLatin1Char('/') + name + QStringLiteral("-XXXXXX"));
    if (!folder->isValid()) {
        *error = QStringLiteral("cannot create a temporary folder in %1: %2").arg(base, folder->errorString());
        return nullptr;
    }
    return folder;
}
