#include "StoreCommands.h"

#include "Console.h"
#include "InstalledPackages.h"
#include "Invocation.h"
#include "ProgressView.h"

#include "host/zpluginconfig.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

namespace {

QStringList storeEnvironment() { return {QStringLiteral("OVRA_SETTINGS"), QStringLiteral("XDG_DATA_HOME")}; }

QJsonValue nullOr(const QString& text) { return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text); }

} // namespace

QVector<ToolCommands::Command> StoreCommands::commands()
{
    // One row per command: its group, its handler and its description, whose
    // fields come in CommandDescription's order (name, summary, synopsis,
    // description, arguments, options, shared options, least and most
    // positional arguments, exit status, environment, examples).
    return {
        {QStringLiteral("host"), &StoreCommands::list,
         {QStringLiteral("list"),
          QStringLiteral("list the installed packages with version and size"),
          {},
          QStringLiteral(
              "Lists the packages installed below the plug-in root (host settings [plugins] root=), with the version "
              "recorded when the repository client installed them and the size of their files. Packages installed "
              "by other means show no version."),
          {},
          {},
          CommandDescription::SettingsOption | CommandDescription::JsonOption,
          0,
          0,
          QStringList{QStringLiteral("0  the list was printed (it may be empty)"),
                      QStringLiteral("1  the plug-in root is not a readable folder")},
          storeEnvironment(),
          QStringList{QStringLiteral("ovramodel list"), QStringLiteral("ovramodel list --settings ./plugins.ini --json")}}},
        {QStringLiteral("host"), &StoreCommands::remove,
         {QStringLiteral("remove"),
          QStringLiteral("remove an installed package"),
          QStringLiteral("PACKAGE"),
          QStringLiteral(
              "Removes PACKAGE from the plug-in root: its folder, its record, and any partial download or staging "
              "folder of it. The package's lock is held meanwhile, so no fetch installs it at the same time; when "
              "another process holds it longer than --lock-timeout, nothing is removed. The next load that needs the "
              "package fetches it again."),
          {{QStringLiteral("PACKAGE"), QStringLiteral("A package name, as 'ovramodel list' shows it.")}},
          {QCommandLineOption(QStringLiteral("lock-timeout"),
                              QStringLiteral("Wait up to SECONDS for another process's lock on the package "
                                             "(default 10)."),
                              QStringLiteral("SECONDS"), QStringLiteral("10"))},
          CommandDescription::SettingsOption | CommandDescription::JsonOption,
          1,
          1,
          QStringList{QStringLiteral("0  the package was removed"),
                      QStringLiteral("1  it is not installed, its lock stayed held, or it could not be removed whole")},
          storeEnvironment(),
          QStringList{QStringLiteral("ovramodel remove ocr-ncnn-x86")}}},
        {QStringLiteral("host"), &StoreCommands::verify,
         {QStringLiteral("verify"),
          QStringLiteral("check installed packages against their recorded archive"),
          QStringLiteral("[PACKAGE...]"),
          QStringLiteral(
              "Checks that the files of installed packages are still the ones installed. The repository client "
              "records the SHA-256 of the archive each package came from; published archives are reproducible, so the "
              "installed folder is packed again the same way and its hash compared with the record (packages whose "
              "version is a content version are also checked by recomputing it). Without PACKAGE, every installed "
              "or recorded package is checked; packages installed without a record are reported and skipped."),
          {{QStringLiteral("PACKAGE"), QStringLiteral("A package to check (default: all).")}},
          {},
          CommandDescription::SettingsOption | CommandDescription::JsonOption,
          0,
          -1,
          QStringList{QStringLiteral("0  every package checked is intact"),
                      QStringLiteral("1  a package was modified or is missing, a named package cannot be checked, or "
                                     "the check failed")},
          storeEnvironment(),
          QStringList{QStringLiteral("ovramodel verify"), QStringLiteral("ovramodel verify --json face-tnn-x86")}}},
    };
}

ExitCode StoreCommands::list(const Invocation& inv)
{
    const InstalledPackages store(zpluginconfig::pluginRootPath());
    const QFileInfo root(store.root());
    if (root.exists() && (!root.isDir() || !root.isReadable()))
        return inv.fail(QStringLiteral("the plug-in root %1 is not a readable folder").arg(store.root()));
    const QVector<InstalledPackages::Package> packages = store.list();
    if (inv.json()) {
        QJsonArray array;
        for (const InstalledPackages::Package& p : packages) {
            QJsonObject o;
            o.insert(QStringLiteral("package"), p.name);
            o.insert(QStringLiteral("version"), p.record.present ? QJsonValue(p.record.version) : QJsonValue());
            o.insert(QStringLiteral("sizeBytes"), static_cast<double>(p.bytes));
            o.insert(QStringLiteral("files"), p.files);
            o.insert(QStringLiteral("archive"), p.record.present ? nullOr(p.record.file) : QJsonValue());
            o.insert(QStringLiteral("sha256"), p.record.present ? nullOr(p.record.sha256) : QJsonValue());
            array.append(o);
        }
        QJsonObject doc;
        doc.insert(QStringLiteral("pluginRoot"), store.root());
        doc.insert(QStringLiteral("packages"), array);
        Console::json(doc);
        return ExitCode::Done;
    }
    if (packages.isEmpty()) {
        Console::out(QStringLiteral("no packages installed in %1\n").arg(store.root()));
        return ExitCode::Done;
    }
    int nameWidth = 7;
    int versionWidth = 7;
    for (const InstalledPackages::Package& p : packages) {
        nameWidth = qMax(nameWidth, static_cast<int>(p.name.size()));
        versionWidth = qMax(versionWidth, static_cast<int>(p.record.version.size()));
    }
    QString out = QStringLiteral("%1  %2  %3\n")
                      .arg(QStringLiteral("PACKAGE").leftJustified(nameWidth),
                           QStringLiteral("VERSION").leftJustified(versionWidth), QStringLiteral("SIZE"));
    for (const InstalledPackages::Package& p : packages) {
        out += QStringLiteral("%1  %2  %3 (%4 files)\n")
                   .arg(p.name.leftJustified(nameWidth),
                        (p.record.present ? p.record.version : QStringLiteral("-")).leftJustified(versionWidth),
                        ProgressView::bytesText(p.bytes))
                   .arg(p.files);
    }
    out += QStringLiteral("plug-in root: %1\n").arg(store.root());
    Console::out(out);
    return ExitCode::Done;
}

ExitCode StoreCommands::remove(const Invocation& inv)
{
    bool numeric = false;
    const int lockSeconds = inv.value(QStringLiteral("lock-timeout")).toInt(&numeric);
    if (!numeric || lockSeconds < 0 || lockSeconds > 24 * 3600)
        return inv.usageError(QStringLiteral("--lock-timeout must be a whole number of seconds from 0 to 86400"));
    const QString package = inv.positional().at(0);
    const InstalledPackages store(zpluginconfig::pluginRootPath());
    QString error;
    const InstalledPackages::Removal r = store.remove(package, lockSeconds * 1000, &error);
    if (r != InstalledPackages::Removal::Removed)
        return inv.fail(error);
    if (inv.json()) {
        QJsonObject doc;
        doc.insert(QStringLiteral("package"), package);
        doc.insert(QStringLiteral("removed"), true);
        doc.insert(QStringLiteral("pluginRoot"), store.root());
        Console::json(doc);
    } else {
        Console::out(QStringLiteral("removed %1 from %2\n").arg(package, store.root()));
    }
    return ExitCode::Done;
}

ExitCode StoreCommands::verify(const Invocation& inv)
{
    const InstalledPackages store(zpluginconfig::pluginRootPath());
    QStringList packages = inv.positional();
    const bool named = !packages.isEmpty();
    if (!named) {
        for (const InstalledPackages::Package& p : store.list())
            packages.append(p.name);
        for (const QString& p : store.recorded()) {
            if (!packages.contains(p))
                packages.append(p);
        }
        packages.sort();
    }
    bool ok = true;
    QJsonArray array;
    QString out;
    QStringList problems; // said on standard error too
    for (const QString& package : packages) {
        const InstalledPackages::Verdict v = store.verify(package);
        const bool skipped = !named && v.check == InstalledPackages::Check::Unrecorded;
        ok = ok && (v.check == InstalledPackages::Check::Intact || skipped);
        QJsonObject o;
        o.insert(QStringLiteral("package"), v.package);
        o.insert(QStringLiteral("state"), InstalledPackages::checkName(v.check));
        o.insert(QStringLiteral("message"), v.message);
        array.append(o);
        const QString line = QStringLiteral("%1: %2: %3").arg(v.package, InstalledPackages::checkName(v.check), v.message);
        if (v.check == InstalledPackages::Check::Intact || skipped)
            out += line + QLatin1Char('\n');
        else
            problems.append(line);
    }
    if (inv.json()) {
        QJsonObject doc;
        doc.insert(QStringLiteral("pluginRoot"), store.root());
        doc.insert(QStringLiteral("packages"), array);
        doc.insert(QStringLiteral("ok"), ok);
        Console::json(doc);
    } else {
        Console::out(packages.isEmpty() ? QStringLiteral("no packages installed in %1\n").arg(store.root()) : out);
    }
    for (const QString& p : problems)
        Console::error(inv.description().name, p);
    return ok ? ExitCode::Done : ExitCode::Failed;
}
