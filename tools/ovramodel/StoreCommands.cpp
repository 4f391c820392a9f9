/*
 * Lists, removes, verifies and garbage-collects the packages below the plug-in root. Each handler
 * builds a RepositoryMaintenance for that root, lets it do the work on disk and turns the results
 * into JSON rows and text; no state is kept between calls. In remove(), verify() and gc() one bad
 * package does not stop the others: its error is collected, the run goes on and the exit status
 * tells at the end. remove() and gc() also journal package removals through HistoryCommand, but
 * not in a dry run. gc() needs the catalogue before the store, since the names in it decide what
 * stays.
 */
#include "StoreCommands.h"

#include "CatalogInspector.h"
#include "Console.h"
#include "HistoryCommand.h"
#include "HostCommands.h"
#include "Invocation.h"
#include "PackageReport.h"
#include "ProgressView.h"
#include "ToolMaintenance.h"

#include "catalog/ConfigPackage.h"

#include "host/zpluginconfig.h"
#include "repository/IndexQuery.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

#include <memory>

namespace {

QStringList storeEnvironment() { return {QStringLiteral("OVRA_SETTINGS"), QStringLiteral("XDG_DATA_HOME")}; }

// For a record that is present but has an empty field: JSON then shows null, the same as for a
// package with no record, and not an empty string.
QJsonValue nullOr(const QString& text) { return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text); }

} // namespace

// remove() and verify() parse --lock-timeout with no fallback of their own, so the default of 10
// in these rows is what keeps a command line without the option from being refused. A most of -1
// goes with the synopses that repeat PACKAGE: remove needs at least one, while verify takes none
// to mean all.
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
              "by other means show no version. The last line gives the total size.\n\n"
              "With --names, only the package names, one a line (what the bash completion reads)."),
          {},
          {QCommandLineOption(QStringLiteral("names"), QStringLiteral("Print only the package names, one a line."))},
          CommandDescription::SettingsOption | CommandDescription::PluginRootUse | CommandDescription::JsonOption,
          0,
          0,
          QStringList{QStringLiteral("0  the list was printed (it may be empty)"),
                      QStringLiteral("1  the plug-in root is not a readable folder")},
          storeEnvironment(),
          QStringList{QStringLiteral("ovramodel list"), QStringLiteral("ovramodel list --settings ./plugins.ini --json")}}},
        {QStringLiteral("host"), &StoreCommands::remove,
         {QStringLiteral("remove"),
          QStringLiteral("remove installed packages"),
          QStringLiteral("PACKAGE..."),
          QStringLiteral(
              "Removes each PACKAGE from the plug-in root: its folder, its record, and any partial download or "
              "staging folder of it. The package's lock is held meanwhile, so no fetch installs it at the same time; "
              "when another process holds it longer than --lock-timeout, that package is left as it is. The next "
              "load that needs a package fetches it again. A package that cannot be removed is reported and the "
              "others are still removed.\n\n"
              "The configuration package (zwebaideployjson) holds the catalogue: without it no resource is "
              "available until a load fetches it again, so removing it needs --force."),
          {{QStringLiteral("PACKAGE"), QStringLiteral("A package name, as 'ovramodel list' shows it.")}},
          {QCommandLineOption(QStringLiteral("lock-timeout"),
                              QStringLiteral("Wait up to SECONDS for another process's lock on a package "
                                             "(default 10)."),
                              QStringLiteral("SECONDS"), QStringLiteral("10")),
           QCommandLineOption(QStringLiteral("dry-run"),
                              QStringLiteral("Show what would be removed, and its size; remove nothing.")),
           QCommandLineOption(QStringLiteral("force"),
                              QStringLiteral("Also remove the configuration package."))},
          CommandDescription::SettingsOption | CommandDescription::PluginRootUse | CommandDescription::JsonOption,
          1,
          -1,
          QStringList{QStringLiteral("0  every package was removed (or would be)"),
                      QStringLiteral("1  a package is not installed, its lock stayed held, or it could not be "
                                     "removed whole; or the configuration package was named without --force, and "
                                     "then nothing was removed")},
          storeEnvironment(),
          QStringList{QStringLiteral("ovramodel remove ocr-ncnn-x86"),
                      QStringLiteral("ovramodel rm --dry-run ocr-ncnn-x86 ncnn-runtime-x86"),
                      QStringLiteral("ovramodel remove --force zwebaideployjson")}}},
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
                                             "are downloaded. They are checked again afterwards.")),
           QCommandLineOption(QStringLiteral("dry-run"),
                              QStringLiteral("With --repair: name the packages that would be installed again; change "
                                             "nothing.")),
           QCommandLineOption(QStringLiteral("lock-timeout"),
                              QStringLiteral("Wait up to SECONDS for another process's lock on a package, which an "
                                             "install or removal holds while it changes it (default 10)."),
                              QStringLiteral("SECONDS"), QStringLiteral("10"))},
          CommandDescription::SettingsOption | CommandDescription::PluginRootUse | CommandDescription::JsonOption,
          0,
          -1,
          QStringList{QStringLiteral("0  every package checked is intact"),
                      QStringLiteral("1  a package was modified or is missing, a named package cannot be checked, or "
                                     "the check failed")},
          storeEnvironment(),
          QStringList{QStringLiteral("ovramodel verify"), QStringLiteral("ovramodel verify --json face-tnn-x86"),
                      QStringLiteral("ovramodel verify --repair"), QStringLiteral("ovramodel verify --repair --dry-run")}}},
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

// Reads the store once and prints from that one list, so names, rows and total agree. The forms
// are tried in order: --names, then --json, then the table.
ExitCode StoreCommands::list(const Invocation& inv)
{
    const ovrarepo::RepositoryMaintenance store = ToolMaintenance::of(zpluginconfig::pluginRootPath());
    const QFileInfo root(store.root());
    // Only a root that exists but is not a readable folder is an error. One that does not exist
    // passes, so a host with nothing installed yet gets whatever list the store returns and not a
    // failure here.
    if (root.exists() && (!root.isDir() || !root.isReadable()))
        return inv.fail(QStringLiteral("the plug-in root %1 is not a readable folder").arg(store.root()));
    const QVector<ovrarepo::RepositoryMaintenance::Package> packages = store.list();
    qint64 total = 0;
    for (const ovrarepo::RepositoryMaintenance::Package& p : packages)
        total += p.bytes;
    if (inv.isSet(QStringLiteral("names"))) {
        QString out;
        for (const ovrarepo::RepositoryMaintenance::Package& p : packages)
            out += p.name + QLatin1Char('\n');
        Console::out(out);
        return ExitCode::Done;
    }
    if (inv.json()) {
        QJsonArray array;
        for (const ovrarepo::RepositoryMaintenance::Package& p : packages) {
            QJsonObject o;
            o.insert(QStringLiteral("package"), p.name);
            // A package without a record has null here, which tells a script that the repository
            // client did not record its installation; the text table shows a dash for the same
            // case.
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
        doc.insert(QStringLiteral("totalBytes"), static_cast<double>(total));
        Console::json(doc);
        return ExitCode::Done;
    }
    // The sentence is for the table alone: an empty list has already left as an empty string with
    // --names and as an empty array with --json.
    if (packages.isEmpty()) {
        Console::out(QStringLiteral("no packages installed in %1\n").arg(store.root()));
        return ExitCode::Done;
    }
    // Both widths start at 7, the length of the headings PACKAGE and VERSION, so short values do
    // not make a column narrower than its title. A longest name of 12 characters, such as
    // ocr-ncnn-x86, widens the first column to 12.
    int nameWidth = 7;
    int versionWidth = 7;
    for (const ovrarepo::RepositoryMaintenance::Package& p : packages) {
        nameWidth = qMax(nameWidth, static_cast<int>(p.name.size()));
        versionWidth = qMax(versionWidth, static_cast<int>(p.record.version.size()));
    }
    QString out = QStringLiteral("%1  %2  %3\n")
                      .arg(QStringLiteral("PACKAGE").leftJustified(nameWidth),
                           QStringLiteral("VERSION").leftJustified(versionWidth), QStringLiteral("SIZE"));
    for (const ovrarepo::RepositoryMaintenance::Package& p : packages) {
        out += QStringLiteral("%1  %2  %3 (%4 files)\n")
                   .arg(p.name.leftJustified(nameWidth),
                        (p.record.present ? p.record.version : QStringLiteral("-")).leftJustified(versionWidth),
                        ProgressView::bytesText(p.bytes))
                   .arg(p.files);
    }
    out += QStringLiteral("total: %1 in %2 package%3\n")
               .arg(ProgressView::bytesText(total))
               .arg(packages.size())
               .arg(packages.size() == 1 ? QString() : QStringLiteral("s"));
    out += QStringLiteral("plug-in root: %1\n").arg(store.root());
    Console::out(out);
    return ExitCode::Done;
}

// Works through the named packages one by one, with store.remove() doing the deletion. A dry run
// goes through the same loop but answers from the lists read beforehand. The option values and the
// configuration package are settled before the first removal; after that a failure costs only its
// own package.
ExitCode StoreCommands::remove(const Invocation& inv)
{
    bool numeric = false;
    const int lockSeconds = inv.value(QStringLiteral("lock-timeout")).toInt(&numeric);
    // toInt() leaves numeric false for text such as 1.5 or an empty value. The ceiling also keeps
    // the later product in range: 86400 * 1000 is 86,400,000 milliseconds, well inside an int.
    if (!numeric || lockSeconds < 0 || lockSeconds > 24 * 3600)
        return inv.usageError(QStringLiteral("--lock-timeout must be a whole number of seconds from 0 to 86400"));
    const bool dryRun = inv.isSet(QStringLiteral("dry-run"));
    QStringList packages;
    // Keeps the first of repeated names in the order given: a b a becomes a b. Otherwise the
    // second a would be looked for after it was removed and count as not installed, failing the
    // command.
    for (const QString& p : inv.positional()) {
        if (!packages.contains(p))
            packages.append(p);
    }
    // Refused before anything goes: a half-done command line is worse here
    // than none.
    const QString config = QString::fromLatin1(kConfigPackageName);
    // Tested before the dry run branches off, so --dry-run on this package also needs --force. The
    // other packages on the line are refused with it.
    if (packages.contains(config) && !inv.isSet(QStringLiteral("force")))
        return inv.fail(QStringLiteral("%1 is the configuration package: without it no resource is available until a "
                                       "load fetches it again; give --force to remove it (nothing was removed)")
                            .arg(config));

    const ovrarepo::RepositoryMaintenance store = ToolMaintenance::of(zpluginconfig::pluginRootPath());
    // Sizes have to be read before the loop, because a removed folder can no longer be measured.
    QHash<QString, qint64> sizes;
    for (const ovrarepo::RepositoryMaintenance::Package& p : store.list())
        sizes.insert(p.name, p.bytes);
    const QStringList recorded = store.recorded();
    QJsonArray rows;
    QString out;
    QStringList problems;
    qint64 freed = 0;
    for (const QString& package : packages) {
        QJsonObject o;
        o.insert(QStringLiteral("package"), package);
        const qint64 bytes = sizes.value(package, 0);
        o.insert(QStringLiteral("bytes"), static_cast<double>(bytes));
        QString error;
        bool done = false;
        if (dryRun) {
            // The store is not asked to remove anything here: the answer comes from the two lists
            // above, so a lock held by another process does not show in a dry run. A package with
            // only a record passes, with 0 bytes.
            done = sizes.contains(package) || recorded.contains(package);
            if (!done)
                error = zpluginconfig::isValidPackageName(package)
                            ? QStringLiteral("%1 is not installed in %2").arg(package, store.root())
                            : QStringLiteral("'%1' is not a valid package name").arg(package);
        } else {
            // Read before the removal, which takes the record away with the folder; afterwards the
            // version for the journal would be gone.
            const ovrarepo::RepositoryMaintenance::Record before = store.record(package);
            QElapsedTimer clock;
            clock.start();
            const ovrarepo::RepositoryMaintenance::Removal r = store.remove(package, lockSeconds * 1000, &error);
            done = r == ovrarepo::RepositoryMaintenance::Removal::Removed;
            // An invalid name or a package that is not installed gave the store nothing to remove,
            // so no journal entry is written. Any other result is an attempt on a real package and
            // is recorded, failures included.
            if (r != ovrarepo::RepositoryMaintenance::Removal::InvalidName && r != ovrarepo::RepositoryMaintenance::Removal::NotInstalled) {
                const ovrarepo::OutcomeCategory category = done ? ovrarepo::OutcomeCategory::Removed
                    : r == ovrarepo::RepositoryMaintenance::Removal::Locked   ? ovrarepo::OutcomeCategory::LockTimeout
                                                                : ovrarepo::OutcomeCategory::StoreError;
                // The second version is empty once the package is gone and repeats the first when
                // it is not: removing 1.2.0 passes 1.2.0 and then nothing, while a lock timeout
                // passes 1.2.0 twice.
                HistoryCommand::journal(store.root(), QStringLiteral("remove"), package, before.version,
                                        done ? QString() : before.version,
                                        ovrarepo::Outcome{category, 0, done ? QString() : error}, clock.elapsed());
            }
        }
        // In a dry run done means "would work", so the JSON must not report it as removed; a
        // would-be removal shows as removed false with a null error.
        o.insert(QStringLiteral("removed"), done && !dryRun);
        o.insert(QStringLiteral("error"), done ? QJsonValue() : QJsonValue(error));
        rows.append(o);
        // freed grows in a dry run too, where it means what would be freed. A failed package adds
        // nothing, even if its size is known.
        if (done) {
            freed += bytes;
            out += QStringLiteral("%1 %2 (%3)\n")
                       .arg(dryRun ? QStringLiteral("would remove") : QStringLiteral("removed"), package,
                            ProgressView::bytesText(bytes));
        } else {
            problems.append(error);
        }
    }
    if (inv.json()) {
        QJsonObject doc;
        doc.insert(QStringLiteral("pluginRoot"), store.root());
        doc.insert(QStringLiteral("dryRun"), dryRun);
        doc.insert(QStringLiteral("packages"), rows);
        doc.insert(QStringLiteral("freedBytes"), static_cast<double>(freed));
        // The document of the one-package form, which scripts read, stays.
        doc.insert(QStringLiteral("removed"), !dryRun && problems.isEmpty());
        if (packages.size() == 1)
            doc.insert(QStringLiteral("package"), packages.constFirst());
        Console::json(doc);
    } else {
        out += QStringLiteral("%1 %2 in %3\n")
                   .arg(dryRun ? QStringLiteral("would free") : QStringLiteral("freed"), ProgressView::bytesText(freed),
                        store.root());
        Console::out(out);
    }
    // Runs after the JSON document as well as after the text. Three packages with one not
    // installed give two removals, the bytes of those two, one error line and exit status Failed.
    for (const QString& p : problems)
        Console::error(inv.description().name, p);
    return problems.isEmpty() ? ExitCode::Done : ExitCode::Failed;
}

// Checks each package, repairs it if asked, and only then writes its row, so the report shows the
// state the package ended in. PackageReport collects the rows, the lines and the problems, and its
// print() gives the exit status.
ExitCode StoreCommands::verify(const Invocation& inv)
{
    bool numeric = false;
    const int lockSeconds = inv.value(QStringLiteral("lock-timeout")).toInt(&numeric);
    if (!numeric || lockSeconds < 0 || lockSeconds > 24 * 3600)
        return inv.usageError(QStringLiteral("--lock-timeout must be a whole number of seconds from 0 to 86400"));
    const int lockMs = lockSeconds * 1000;
    const ovrarepo::RepositoryMaintenance store = ToolMaintenance::of(zpluginconfig::pluginRootPath());
    QStringList packages = inv.positional();
    // Remembered before the list is filled below, because naming a package is stricter: an
    // unrecorded one is then a problem and not a skip.
    const bool named = !packages.isEmpty();
    if (!named) {
        for (const ovrarepo::RepositoryMaintenance::Package& p : store.list())
            packages.append(p.name);
        // Adds packages that have a record but are not in the list, such as one whose folder was
        // deleted; the listed folders alone would not bring them up as missing. Folders a, c and
        // records b, c give a, c, b, sorted to a, b, c.
        for (const QString& p : store.recorded()) {
            if (!packages.contains(p))
                packages.append(p);
        }
        packages.sort();
    }
    PackageReport report;
    const bool repair = inv.isSet(QStringLiteral("repair"));
    const bool dryRun = inv.isSet(QStringLiteral("dry-run"));
    if (dryRun && !repair)
        return inv.usageError(QStringLiteral("--dry-run goes with --repair (verify alone changes nothing)"));
    // Created at the first repair and shared by the rest, so a run that finds no damage needs
    // neither the host's repository settings nor a query.
    std::unique_ptr<ovrarepo::IndexQuery> query;
    for (const QString& package : packages) {
        ovrarepo::RepositoryMaintenance::Verdict v = store.verify(package, lockMs);
        QJsonValue repaired;
        const bool recorded = store.hasRecordFile(package);
        // Missing counts as damage only with a record file, since a name that was never installed
        // has nothing to be restored to. An unrecorded package is not repaired.
        const bool damaged = v.check == ovrarepo::RepositoryMaintenance::Check::Modified || (v.check == ovrarepo::RepositoryMaintenance::Check::Missing && recorded);
        // The verdict itself is not changed, only its message, so a dry run that would repair
        // something still ends as a failed check.
        if (repair && damaged && dryRun) {
            QJsonObject o;
            o.insert(QStringLiteral("wouldRepair"), true);
            repaired = o;
            v.message += QStringLiteral("; would be installed again from the repository");
        } else if (repair && damaged) {
            if (!query)
                query = std::make_unique<ovrarepo::IndexQuery>(store.root(), ToolMaintenance::hostSettings(ovrarepo::UpdatePolicy::Latest));
            Console::progress(QStringLiteral("%1: %2, repairing\n").arg(package, ovrarepo::RepositoryMaintenance::checkName(v.check)));
            const ovrarepo::RepositoryMaintenance::RepairOutcome r = store.repair(package, *query);
            QJsonObject o;
            o.insert(QStringLiteral("ok"), r.ok);
            o.insert(QStringLiteral("error"), r.ok ? QJsonValue() : QJsonValue(r.error));
            o.insert(QStringLiteral("archiveBytes"), static_cast<double>(r.archiveBytes));
            o.insert(QStringLiteral("reusedBytes"), static_cast<double>(r.reusedBytes));
            repaired = o;
            const ovrarepo::RepositoryMaintenance::Verdict after = store.verify(package, lockMs);
            // Only a repair that reports ok replaces the first verdict, and the fresh check then
            // decides: files still modified leave the package a problem even though the repair
            // went through. A failed repair keeps the first verdict's file lists and adds its
            // error to the message.
            if (r.ok) {
                v = after;
                v.message = QStringLiteral("repaired (%1 of %2 bytes reused): %3").arg(r.reusedBytes).arg(r.archiveBytes).arg(after.message);
            } else {
                v.message += QStringLiteral("; the repair failed: %1").arg(r.error);
            }
        }
        // A full run passes over packages installed without a record; the same package named on
        // the command line makes the check fail, because what was asked for could not be done.
        const bool skipped = !named && v.check == ovrarepo::RepositoryMaintenance::Check::Unrecorded;
        report.ok = report.ok && (v.check == ovrarepo::RepositoryMaintenance::Check::Intact || skipped);
        QJsonObject o;
        o.insert(QStringLiteral("package"), v.package);
        o.insert(QStringLiteral("state"), ovrarepo::RepositoryMaintenance::checkName(v.check));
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
        const QString line = QStringLiteral("%1: %2: %3").arg(v.package, ovrarepo::RepositoryMaintenance::checkName(v.check), v.message);
        // The same condition as for report.ok, so a package becomes a problem line exactly when it
        // fails the run.
        if (v.check == ovrarepo::RepositoryMaintenance::Check::Intact || skipped)
            report.lines += line + QLatin1Char('\n');
        else
            report.problems.append(line);
    }
    // The list can be empty only when no package was named and the store had neither packages nor
    // records; print() is told so.
    return report.print(inv, store.root(), packages.isEmpty());
}

// Takes the names to keep from the catalogue, hands them to store.collect() and reports what comes
// back. There is no lock option here: an item that could not go is listed with its reason and left
// for a later run.
ExitCode StoreCommands::gc(const Invocation& inv)
{
    const bool dryRun = inv.isSet(QStringLiteral("dry-run"));
    // Without the catalogue every package would look unnamed: nothing goes.
    const CatalogInspector catalog(HostCommands::defaultArchitecture().toStdString());
    if (catalog.state() != CatalogInspector::State::Ok)
        return inv.fail(QStringLiteral("cannot read the catalogue, so nothing is removed: %1").arg(catalog.problem()));
    const ovrarepo::RepositoryMaintenance store = ToolMaintenance::of(zpluginconfig::pluginRootPath());
    const QString root = store.root();
    // All removal happens inside this one call, and with dryRun it only tells what would go; the
    // loop below reports. An item's skipped text is empty when it went or would go, and holds the
    // reason when it stayed.
    const QVector<ovrarepo::RepositoryMaintenance::Collected> items = store.collect(catalog.namedPackages(), dryRun);
    QJsonArray removed;
    QJsonArray skipped;
    qint64 freed = 0;
    QString out;
    QStringList problems;
    // Each item lands in exactly one of the two arrays. Outside a dry run a package is also
    // journaled, without versions, as Removed or, when it stayed, as StoreError with the reason.
    for (const ovrarepo::RepositoryMaintenance::Collected& item : items) {
        QJsonObject o;
        o.insert(QStringLiteral("kind"), item.kind);
        o.insert(QStringLiteral("package"), item.package);
        o.insert(QStringLiteral("path"), item.path);
        o.insert(QStringLiteral("bytes"), static_cast<double>(item.bytes));
        // Packages only: leftovers of a transfer have no outcome of their own.
        if (!dryRun && item.kind == QLatin1String("package"))
            HistoryCommand::journal(root, QStringLiteral("gc"), item.package, QString(), QString(),
                                    ovrarepo::Outcome{item.skipped.isEmpty() ? ovrarepo::OutcomeCategory::Removed
                                                                             : ovrarepo::OutcomeCategory::StoreError,
                                                      0, item.skipped},
                                    0);
        if (item.skipped.isEmpty()) {
            removed.append(o);
            freed += item.bytes;
            out += QStringLiteral("%1 %2 %3 (%4)\n")
                       .arg(dryRun ? QStringLiteral("would remove") : QStringLiteral("removed"), item.kind, item.path,
                            ProgressView::bytesText(item.bytes));
        } else {
            // Added after the shared fields, so only the rows of the skipped array have a reason.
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
    // A kept item fails the command, in a dry run too. With no items found there are no problems,
    // 0 bytes are reported and the status is Done.
    return problems.isEmpty() ? ExitCode::Done : ExitCode::Failed;
}
