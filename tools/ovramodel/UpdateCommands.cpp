/*
 * Compares what the repository client recorded for each installed package with the repository's
 * index, then either lists the differences or fetches the packages that differ. Both commands open
 * the store at the host's plug-in root and get the index through an IndexQuery before judging a
 * single package; without an index the whole command fails. Trouble with one package does not stop
 * the update loop: it is gathered in a PackageReport, which is printed at the end and yields the
 * exit code.
 */
#include "UpdateCommands.h"

#include "repository/IndexQuery.h"
#include "repository/fetch/LastOutcomes.h"

#include "CatalogInspector.h"
#include "Console.h"
#include "HostCommands.h"
#include "Invocation.h"
#include "PackageReport.h"
#include "StagedText.h"
#include "ProgressView.h"
#include "ToolMaintenance.h"

#include "host/zpluginconfig.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

// Shared by both rows of commands(), so the two help texts name the same variables.
QStringList updateEnvironment()
{
    return {QStringLiteral("OVRA_SETTINGS"), QStringLiteral("OVRA_CATALOG_KEY_FILE"), QStringLiteral("XDG_DATA_HOME")};
}

QJsonValue nullOr(const QString& text) { return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text); }

// Installed packages that the repository client recorded, sorted.
QVector<ovrarepo::RepositoryMaintenance::Package> recordedInstalled(const ovrarepo::RepositoryMaintenance& store)
{
    // Folders that list() reports without a record are dropped, because there is no version or
    // hash to compare with the index. The order of list() is kept.
    QVector<ovrarepo::RepositoryMaintenance::Package> out;
    for (const ovrarepo::RepositoryMaintenance::Package& p : store.list()) {
        if (p.record.present)
            out.append(p);
    }
    return out;
}

// Tests for inequality, not for newer: a record at 2.0 against an index at 1.9 differs, so update
// moves the package back to 1.9. The hash is compared as well, so an archive republished under an
// unchanged version also counts as different. Both commands use this one test, which keeps what
// outdated lists in line with what update fetches.
bool differs(const ovrarepo::RepositoryMaintenance::Record& record, const ovrarepo::IndexEntry& entry)
{
    return record.version != entry.version || record.sha256 != entry.sha256;
}

} // namespace

// Collects the JSON rows and the text lines side by side in one pass over the recorded packages,
// then prints one of the two forms. The exit code depends on the differing packages alone.
ExitCode UpdateCommands::outdated(const Invocation& inv)
{
    const ovrarepo::RepositoryMaintenance store = ToolMaintenance::of(zpluginconfig::pluginRootPath());
    // Latest takes the place of the host's own policy for this query, so a host set to keep
    // installed versions is still compared with what the repository offers.
    ovrarepo::IndexQuery query(store.root(), ToolMaintenance::hostSettings(ovrarepo::UpdatePolicy::Latest));
    ovrarepo::IndexQuery::IndexPtr index;
    const ovrarepo::RepositoryResult got = query.index(&index);
    // The index is dereferenced unchecked from here on, so a failed result has to leave the
    // function at this point.
    if (!got.ok())
        return inv.fail(QStringLiteral("no usable index: %1").arg(got.message), ovrarepo::Outcome::of(got));
    QJsonArray array;
    QString out;
    QString stagedLines;
    QJsonArray stagedArray; // every installed package's staged release
    QStringList notOffered;
    for (const ovrarepo::RepositoryMaintenance::Package& p : recordedInstalled(store)) {
        const ovrarepo::IndexEntry* entry = query.entryFor(*index, p.name);
        // A package missing from the index is neither outdated nor an error: it is named in the
        // output but leaves the exit code alone. The continue also protects the dereference of
        // entry below.
        if (entry == nullptr) {
            notOffered.append(p.name);
            continue;
        }
        // Looked up before the difference test, so a package that already matches the index still
        // has its staged release shown.
        const ovrarepo::StagedRelease* staged = index->findStaged(p.name);
        if (staged != nullptr) {
            stagedLines += QStringLiteral("%1: %2\n").arg(p.name, StagedText::line(*staged));
            QJsonObject s = StagedText::json(*staged);
            s.insert(QStringLiteral("package"), p.name);
            stagedArray.append(s);
        }
        if (!differs(p.record, *entry))
            continue;
        QJsonObject o;
        o.insert(QStringLiteral("package"), p.name);
        o.insert(QStringLiteral("installed"), p.record.version);
        o.insert(QStringLiteral("available"), entry->version);
        // JSON numbers are doubles here, which hold whole numbers exactly up to 2^53, far beyond a
        // realistic archive size.
        o.insert(QStringLiteral("sizeBytes"), static_cast<double>(entry->size));
        array.append(o);
        out += QStringLiteral("%1  %2 -> %3\n").arg(p.name, p.record.version, entry->version);
    }
    for (const QString& p : notOffered)
        Console::progress(QStringLiteral("%1: not offered by the repository (kept as installed)\n").arg(p));
    if (inv.json()) {
        QJsonObject doc;
        doc.insert(QStringLiteral("pluginRoot"), store.root());
        doc.insert(QStringLiteral("serial"), static_cast<double>(index->serial()));
        doc.insert(QStringLiteral("packages"), array);
        doc.insert(QStringLiteral("notOffered"), QJsonArray::fromStringList(notOffered));
        doc.insert(QStringLiteral("staged"), stagedArray);
        Console::json(doc);
    } else {
        // The staged lines follow in either case: with no differences and one staged release, the
        // output is the up-to-date sentence and then that release's line.
        Console::out((array.isEmpty() ? QStringLiteral("every package is up to date\n") : out) + stagedLines);
    }
    // Failed here means that at least one package differs, which lets a script test the exit code.
    // Staged or unoffered packages alone, or no recorded packages at all, give Done.
    return array.isEmpty() ? ExitCode::Done : ExitCode::Failed;
}

// Works in three steps: settle the list of package names, get the index, then take each package to
// one state (failed, current, would-update or updated) and add a row for it to the report.
ExitCode UpdateCommands::update(const Invocation& inv)
{
    const ovrarepo::RepositoryMaintenance store = ToolMaintenance::of(zpluginconfig::pluginRootPath());
    QStringList packages;
    if (inv.positional().isEmpty()) {
        for (const ovrarepo::RepositoryMaintenance::Package& p : recordedInstalled(store))
            packages.append(p.name);
        // Told, not skipped: the loop below says what is there.
        packages.append(store.symlinkedRecorded());
        // Sorts the linked packages in among the ordinary ones, since they were appended as a
        // separate group.
        packages.sort();
    } else {
        const QString architecture = inv.isSet(QStringLiteral("arch")) ? inv.value(QStringLiteral("arch"))
                                                                       : HostCommands::defaultArchitecture();
        CatalogInspector catalog(architecture.toStdString());
        if (catalog.state() != CatalogInspector::State::Ok)
            return inv.fail(QStringLiteral("cannot read the catalogue: %1").arg(catalog.problem()));
        for (const QString& resource : inv.positional()) {
            ResourceEntry entry;
            // One unknown resource ends the command before the index is even requested, so a
            // mistyped name never leaves the other resources half updated.
            if (!catalog.findEntry(resource.toStdString(), &entry))
                return inv.fail(QStringLiteral("%1 is not in the catalogue for %2").arg(resource, architecture));
            for (const std::string& p : entry.packages) {
                const QString name = QString::fromStdString(p);
                // Resources may share packages, and each package should be fetched and reported
                // once. If the first resource names p and q and the second q and r, the list
                // becomes p, q, r, in order of first mention.
                if (!packages.contains(name))
                    packages.append(name);
            }
        }
    }

    ovrarepo::IndexQuery query(store.root(), ToolMaintenance::hostSettings(ovrarepo::UpdatePolicy::Latest));
    // The query is set up before its first use, because index() and the later fetches all run on
    // this same object.
    if (inv.isSet(QStringLiteral("force")))
        query.ignoreConditions();
    query.setJournalOperation(QStringLiteral("update"));
    ovrarepo::IndexQuery::IndexPtr index;
    const ovrarepo::RepositoryResult got = query.index(&index);
    if (!got.ok())
        return inv.fail(QStringLiteral("no usable index: %1").arg(got.message), ovrarepo::Outcome::of(got));

    const bool dryRun = inv.isSet(QStringLiteral("dry-run"));
    PackageReport report;
    for (const QString& package : packages) {
        // Read before any fetch, so that "from" in the row still gives the old version after the
        // package has been replaced.
        const ovrarepo::RepositoryMaintenance::Record before = store.record(package);
        const ovrarepo::IndexEntry* entry = query.entryFor(*index, package);
        QString state;
        QString error;
        // This outcome stands for the current and would-update states; the failing branches and
        // the fetch overwrite it.
        ovrarepo::Outcome outcome{ovrarepo::OutcomeCategory::UpToDate, 0, QString()};
        // The order of these branches matters. A linked package is refused first, so it is never
        // fetched, even when its record differs from the index. The null test on entry must come
        // before the branches that dereference it. The dry-run test comes after the comparison, so
        // a dry run still reports matching packages as current.
        if (store.isSymlinked(package)) {
            state = QStringLiteral("failed");
            error = QStringLiteral("%1/%2 is a symbolic link, not a package folder: it was left as it is")
                        .arg(store.root(), package);
            outcome = ovrarepo::Outcome{ovrarepo::OutcomeCategory::StoreError, 0, error};
        } else if (entry == nullptr) {
            state = QStringLiteral("failed");
            error = QStringLiteral("the repository does not offer %1").arg(package);
            outcome = ovrarepo::Outcome{ovrarepo::OutcomeCategory::NotInIndex, 0, error};
        } else if (before.present && !differs(before, *entry)) {
            state = QStringLiteral("current");
        } else if (dryRun) {
            state = QStringLiteral("would-update");
        } else {
            Console::progress(QStringLiteral("%1: fetching %2\n").arg(package, entry->version));
            const bool fetched = query.fetch(package, &error);
            // The fetch itself returns only a bool and a message; the category and code come from
            // the outcome noted for this package. If none was noted, the row falls back to a store
            // error with the fetch's message.
            if (!ovrarepo::LastOutcomes::find(package, &outcome))
                outcome = ovrarepo::Outcome{ovrarepo::OutcomeCategory::StoreError, 0, error};
            const ovrarepo::RepositoryMaintenance::Record after = store.record(package);
            // A true result from fetch() is not enough, because it can also mean that the
            // installed copy was served. The record is therefore read again: with 1.2 installed
            // and 1.3 in the index, a successful fetch that leaves the record at 1.2 is reported
            // as failed.
            if (fetched && after.present && !differs(after, *entry)) {
                state = QStringLiteral("updated");
            } else {
                state = QStringLiteral("failed");
                // A fetch that served the installed copy says why it did
                // (the server too slow, the index refused, deferred...):
                // that reason is the one to show, not a guess.
                if (error.isEmpty())
                    error = QStringLiteral("the installed version stays: the repository gave no reason");
                else if (fetched)
                    error = QStringLiteral("the installed version stays: %1").arg(error);
            }
        }
        if (state == QLatin1String("failed")) {
            // A single failed package marks the whole report as not ok, while the loop carries on
            // with the rest.
            report.ok = false;
            report.problems.append(QStringLiteral("%1: %2").arg(package, error));
        } else {
            // A dry run on a package that is not installed reads "would update not installed ->
            // 1.3" with the download size; the other states print just the state and the index's
            // version.
            report.lines += state == QLatin1String("would-update")
                                ? QStringLiteral("%1: would update %2 -> %3 (%4)\n")
                                      .arg(package, before.present ? before.version : QStringLiteral("not installed"),
                                           entry->version, ProgressView::bytesText(entry->size))
                                : QStringLiteral("%1: %2 %3\n").arg(package, state, entry->version);
        }
        QJsonObject o;
        o.insert(QStringLiteral("package"), package);
        o.insert(QStringLiteral("state"), state);
        o.insert(QStringLiteral("from"), before.present ? QJsonValue(before.version) : QJsonValue());
        // The index's version is given even when the package failed, so "to" names the version
        // aimed at, not the one now installed. It is null when the repository does not offer the
        // package.
        o.insert(QStringLiteral("to"), entry != nullptr ? QJsonValue(entry->version) : QJsonValue());
        o.insert(QStringLiteral("error"), nullOr(error));
        o.insert(QStringLiteral("category"), ovrarepo::Outcome::nameOf(outcome.category));
        o.insert(QStringLiteral("categoryNumber"), static_cast<int>(outcome.category));
        o.insert(QStringLiteral("code"), outcome.code);
        report.rows.append(o);
    }
    QJsonObject extra;
    extra.insert(QStringLiteral("serial"), static_cast<double>(index->serial()));
    extra.insert(QStringLiteral("dryRun"), dryRun);
    return report.print(inv, store.root(), packages.isEmpty(), extra);
}

// The rows are filled by position, so their values must keep the field order of Command and
// CommandDescription. Option names are plain strings: "arch" and "dry-run" have to match what
// update() asks the invocation for, or the option would parse without effect.
QVector<ToolCommands::Command> UpdateCommands::commands()
{
    // One row per command, as in HostCommands::commands().
    return {
        {QStringLiteral("host"), &UpdateCommands::outdated,
         {QStringLiteral("outdated"),
          QStringLiteral("installed packages that the repository has in another version"),
          QString(),
          QStringLiteral(
              "Asks the repository of the host settings for its signed index (checked as a load checks it) and lists "
              "the packages installed by the repository client whose recorded version or archive differs from the "
              "index's, with the installed and the available version. Nothing is changed; 'ovramodel update' "
              "installs them. Packages installed by other means have no version and are not listed."),
          {},
          {},
          CommandDescription::SettingsOption | CommandDescription::PluginRootUse | CommandDescription::JsonOption,
          0,
          0,
          QStringList{QStringLiteral("0  every recorded package is at the index's version"),
                      QStringLiteral("1  some are not, or the repository gave no usable index")},
          updateEnvironment(),
          QStringList{QStringLiteral("ovramodel outdated"), QStringLiteral("ovramodel outdated --json")}}},
        {QStringLiteral("host"), &UpdateCommands::update,
         {QStringLiteral("update"),
          QStringLiteral("bring installed packages to the repository's versions"),
          QStringLiteral("[RESOURCE...]"),
          QStringLiteral(
              "Fetches the packages of the named resources (as the catalogue names them for the architecture), or "
              "without RESOURCE every package the repository client installed, in the index's version. Each one is "
              "downloaded, checked and swapped in atomically; on any failure the installed version stays as it was. "
              "This is the way to update packages under [repository] updatePolicy=keep-installed, which loads "
              "follow."),
          {{QStringLiteral("RESOURCE"), QStringLiteral("A resource whose packages to update (default: all installed).")}},
          {QCommandLineOption(QStringLiteral("arch"),
                              QStringLiteral("Read the catalogue for architecture KEY (default: the component's, x86)."),
                              QStringLiteral("KEY")),
           QCommandLineOption(QStringLiteral("dry-run"),
                              QStringLiteral("Name what would be fetched, from which version to which, and its "
                                             "download size; change nothing."))},
          CommandDescription::SettingsOption | CommandDescription::PluginRootUse | CommandDescription::KeyFileOption |
              CommandDescription::ForceOption | CommandDescription::JsonOption,
          0,
          -1,
          QStringList{QStringLiteral("0  every package is at the index's version"),
                      QStringLiteral("1  a package could not be updated, a resource is not in the catalogue, or "
                                     "the repository gave no usable index")},
          updateEnvironment(),
          QStringList{QStringLiteral("ovramodel update"), QStringLiteral("ovramodel update --dry-run"),
                      QStringLiteral("ovramodel update --json face-detect")}}},
    };
}
