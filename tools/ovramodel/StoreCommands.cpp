#include "StoreCommands.h"

#include "CatalogInspector.h"
#include "Console.h"
#include "GarbageCollector.h"
#include "HostCommands.h"
#include "IndexQuery.h"
#include "InstalledPackages.h"
#include "Invocation.h"
#include "PackageRepair.h"
#include "PackageReport.h"
#include "ProgressView.h"

#include "host/zpluginconfig.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <memory>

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
          CommandDescription::SettingsOption | CommandDescription::PluginRootUse | CommandDescription::JsonOption,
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
          CommandDescription::SettingsOption | CommandDescription::PluginRootUse | CommandDescription::JsonOption,
          1,
          1,
          QStringList{QStringLiteral("0  the package was removed"),
                      QStringLiteral("1  it is not installed, its lock stayed held, or it could not be removed whole")},
          storeEnvironment(),
          QStringList{QStringLiteral("ovramodel remove ocr-ncnn-x86")}}},
        {QStringLiteral("host"), &StoreCommands::verify,
         {QStringLiteral("verify"),
          QStringLiteral("check installed packages against what was installed, and repair them"),
          QStringLiteral("[PACKAGE...]"),
          QStringLiteral(
              "Checks that the files of installed packages are still the ones installed. The repository client "
              "records each installed file's size and SHA-256; the folder is compared with that record and the files "
              "changed, missing or added are named. Packages installed before such records existed are checked "
              "against the SHA-256 of the archive they came from, by packing the folder again the way published "
              "archives are made (packages whose version is a content version are also checked by recomputing it). "
              "Without PACKAGE, every installed or recorded package is checked; packages installed without a record "
              "are reported and skipped."),
          {{QStringLiteral("PACKAGE"), QStringLiteral("A package to check (default: all).")}},
          {QCommandLineOption(QStringLiteral("repair"),
                              QStringLiteral("Install damaged or missing recorded packages again from the repository, "
                                             "atomically; where the index has chunk hashes only the damaged chunks "
                                             "are downloaded. They are checked again afterwards."))},
          CommandDescription::SettingsOption | CommandDescription::PluginRootUse | CommandDescription::JsonOption,
          0,
          -1,
          QStringList{QStringLiteral("0  every package checked is intact"),
                      QStringLiteral("1  a package was modified or is missing, a named package cannot be checked, or "
                                     "the check failed")},
          storeEnvironment(),
          QStringList{QStringLiteral("ovramodel verify"), QStringLiteral("ovramodel verify --json face-tnn-x86"),
                      QStringLiteral("ovramodel verify --repair")}}},
        {QStringLiteral("host"), &StoreCommands::gc,
         {QStringLiteral("gc"),
          QStringLiteral("remove packages the catalogue no longer names, and old leftovers"),
          {},
          QStringLiteral(
              "Removes from the plug-in root the packages the repository client installed that no resource of the "
              "installed catalogue names (in any architecture's entry or its default entry), and partial downloads "
              "and staging folders older than a day. The configuration package, package folders installed by other "
              "means (without a record) and anything whose package lock another process holds are left alone. "
              "Prints what was removed, or with --dry-run what would be, and the bytes freed."),
          {},
          {QCommandLineOption(QStringLiteral("dry-run"), QStringLiteral("Show what would be removed; remove nothing."))},
          CommandDescription::SettingsOption | CommandDescription::PluginRootUse | CommandDescription::KeyFileOption | CommandDescription::JsonOption,
          0,
          0,
          QStringList{QStringLiteral("0  everything found was removed (or would be), or nothing was found"),
                      QStringLiteral("1  the catalogue cannot be read, or something stayed (locked or not removable)")},
          QStringList{QStringLiteral("OVRA_SETTINGS"), QStringLiteral("OVRA_CATALOG_KEY_FILE"), QStringLiteral("XDG_DATA_HOME")},
          QStringList{QStringLiteral("ovramodel gc --dry-run"), QStringLiteral("ovramodel gc --json")}}},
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
    PackageReport report;
    const bool repair = inv.isSet(QStringLiteral("repair"));
    std::unique_ptr<IndexQuery> query;
    for (const QString& package : packages) {
        InstalledPackages::Verdict v = store.verify(package);
        QJsonValue repaired;
        const bool recorded = QFileInfo::exists(ovrarepo::PackageStore(store.root()).recordPath(package));
        const bool damaged = v.check == InstalledPackages::Check::Modified || (v.check == InstalledPackages::Check::Missing && recorded);
        if (repair && damaged) {
            if (!query)
                query = std::make_unique<IndexQuery>(store.root(), ovrarepo::UpdatePolicy::Latest);
            Console::progress(QStringLiteral("%1: %2, repairing\n").arg(package, InstalledPackages::checkName(v.check)));
            const PackageRepair::Outcome r = PackageRepair(store.root(), *query).repair(package);
            QJsonObject o;
            o.insert(QStringLiteral("ok"), r.ok);
            o.insert(QStringLiteral("error"), r.ok ? QJsonValue() : QJsonValue(r.error));
            o.insert(QStringLiteral("archiveBytes"), static_cast<double>(r.archiveBytes));
            o.insert(QStringLiteral("reusedBytes"), static_cast<double>(r.reusedBytes));
            repaired = o;
            const InstalledPackages::Verdict after = store.verify(package);
            if (r.ok) {
                v = after;
                v.message = QStringLiteral("repaired (%1 of %2 bytes reused): %3").arg(r.reusedBytes).arg(r.archiveBytes).arg(after.message);
            } else {
                v.message += QStringLiteral("; the repair failed: %1").arg(r.error);
            }
        }
        const bool skipped = !named && v.check == InstalledPackages::Check::Unrecorded;
        report.ok = report.ok && (v.check == InstalledPackages::Check::Intact || skipped);
        QJsonObject o;
        o.insert(QStringLiteral("package"), v.package);
        o.insert(QStringLiteral("state"), InstalledPackages::checkName(v.check));
        o.insert(QStringLiteral("message"), v.message);
        // null when the package was not checked file by file
        const auto names = [&v](const QStringList& list) {
            return v.byFiles ? QJsonValue(QJsonArray::fromStringList(list)) : QJsonValue();
        };
        o.insert(QStringLiteral("changed"), names(v.changed));
        o.insert(QStringLiteral("missing"), names(v.missing));
        o.insert(QStringLiteral("added"), names(v.added));
        o.insert(QStringLiteral("repair"), repaired);
        report.rows.append(o);
        const QString line = QStringLiteral("%1: %2: %3").arg(v.package, InstalledPackages::checkName(v.check), v.message);
        if (v.check == InstalledPackages::Check::Intact || skipped)
            report.lines += line + QLatin1Char('\n');
        else
            report.problems.append(line);
    }
    return report.print(inv, store.root(), packages.isEmpty());
}

ExitCode StoreCommands::gc(const Invocation& inv)
{
    const bool dryRun = inv.isSet(QStringLiteral("dry-run"));
    // Without the catalogue every package would look unnamed: nothing goes.
    const CatalogInspector catalog(HostCommands::defaultArchitecture().toStdString());
    if (catalog.state() != CatalogInspector::State::Ok)
        return inv.fail(QStringLiteral("cannot read the catalogue, so nothing is removed: %1").arg(catalog.problem()));
    const QString root = InstalledPackages(zpluginconfig::pluginRootPath()).root();
    const QVector<GarbageCollector::Item> items = GarbageCollector(root).collect(catalog.namedPackages(), dryRun);
    QJsonArray removed;
    QJsonArray skipped;
    qint64 freed = 0;
    QString out;
    QStringList problems;
    for (const GarbageCollector::Item& item : items) {
        QJsonObject o;
        o.insert(QStringLiteral("kind"), item.kind);
        o.insert(QStringLiteral("package"), item.package);
        o.insert(QStringLiteral("path"), item.path);
        o.insert(QStringLiteral("bytes"), static_cast<double>(item.bytes));
        if (item.skipped.isEmpty()) {
            removed.append(o);
            freed += item.bytes;
            out += QStringLiteral("%1 %2 %3 (%4)\n")
                       .arg(dryRun ? QStringLiteral("would remove") : QStringLiteral("removed"), item.kind, item.path,
                            ProgressView::bytesText(item.bytes));
        } else {
            o.insert(QStringLiteral("reason"), item.skipped);
            skipped.append(o);
            problems.append(QStringLiteral("kept %1 %2: %3").arg(item.kind, item.path, item.skipped));
        }
    }
    if (inv.json()) {
        QJsonObject doc;
        doc.insert(QStringLiteral("pluginRoot"), root);
        doc.insert(QStringLiteral("dryRun"), dryRun);
        doc.insert(QStringLiteral("removed"), removed);
        doc.insert(QStringLiteral("skipped"), skipped);
        doc.insert(QStringLiteral("freedBytes"), static_cast<double>(freed));
        Console::json(doc);
    } else {
        out += QStringLiteral("%1 %2\n").arg(dryRun ? QStringLiteral("would free") : QStringLiteral("freed"), ProgressView::bytesText(freed));
        Console::out(out);
    }
    for (const QString& p : problems)
        Console::error(inv.description().name, p);
    return problems.isEmpty() ? ExitCode::Done : ExitCode::Failed;
}
