/*
 * Explains what a catalogue document yields for one architecture, resource by resource, and can
 * check the packages it names against a repository index. run() turns the command line into
 * document text, decrypting it if asked, and passes it to find(), which gathers verdicts, wording,
 * severities and counts into one Findings value. json() and text() just read that value, so both
 * outputs rest on the same result. A documentError ends the work early and must be tested before
 * the counts, which are then still zero. The exit status after that depends on the error count
 * alone.
 */
#include "LintCommand.h"

#include "CatalogCommands.h"
#include "Console.h"
#include "HostCommands.h"
#include "Invocation.h"

#include "catalog/CatalogKeyFile.h"
#include "catalog/ConfigPackage.h"
#include "catalog/ResourceCatalog.h"
#include "host/zpluginconfig.h"
#include "repository/trust/RepositoryIndex.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QUrl>

namespace {

// Catalogue strings are std::string; fromStdString() reads them as UTF-8, so names outside ASCII
// keep their spelling in both outputs.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Keeps the entry's own order and any repeated name, so the reports show the list as the entry
// holds it.
QStringList packagesOf(const ResourceEntry& e)
{
    QStringList out;
    for (const std::string& p : e.packages)
        out.append(q(p));
    return out;
}

// Gives JSON null for an entry that was not stored, so a reader can tell a missing entry from one
// whose fields are merely empty.
QJsonValue entryJson(const EntryVerdict& v)
{
    if (!v.stored())
        return QJsonValue(QJsonValue::Null);
    QJsonObject o;
    o.insert(QStringLiteral("engine"), QLatin1String(engineKindName(v.entry.engine)));
    o.insert(QStringLiteral("runtimeconfig"), q(v.entry.runtimeConfig));
    o.insert(QStringLiteral("packages"), QJsonArray::fromStringList(packagesOf(v.entry)));
    return o;
}

QString entryText(const ResourceEntry& e)
{
    // The three values go into one arg() call, which fills all the markers at once. Chained calls
    // would also replace a %2 or %3 that happened to stand inside a runtimeconfig or a package
    // name.
    return QStringLiteral("engine %1, runtimeconfig %2, packages %3")
        .arg(QLatin1String(engineKindName(e.engine)), q(e.runtimeConfig), packagesOf(e).join(QStringLiteral(", ")));
}

// These words go out in the JSON as the state of the "default" entry, so changing one changes what
// scripts read. The switch has no default case; a value outside the four states ends at the empty
// string below.
QString defaultStateName(DefaultEntryState s)
{
    switch (s) {
    case DefaultEntryState::NotRead:
        return QStringLiteral("not-read");
    case DefaultEntryState::Absent:
        return QStringLiteral("absent");
    case DefaultEntryState::Stored:
        return QStringLiteral("stored");
    case DefaultEntryState::Invalid:
        return QStringLiteral("invalid");
    }
    return QString();
}

// Writes the same five keys whether or not the lookup found anything, so a reader need not test
// for their presence. When nothing was found, entry and runtimeconfig are null and packages is an
// empty array; message is copied in both cases.
QJsonObject lookupJson(const VerdictText::Lookup& l)
{
    QJsonObject o;
    o.insert(QStringLiteral("found"), l.found);
    o.insert(QStringLiteral("entry"), !l.found ? QJsonValue(QJsonValue::Null)
                                               : QJsonValue(l.fromDefault ? QStringLiteral("default")
                                                                          : QStringLiteral("architecture")));
    o.insert(QStringLiteral("packages"), QJsonArray::fromStringList(l.found ? packagesOf(l.entry) : QStringList()));
    // A QJsonValue built without arguments is null, the same value that "entry" gets above for a
    // failed lookup.
    o.insert(QStringLiteral("runtimeconfig"), l.found ? QJsonValue(q(l.entry.runtimeConfig)) : QJsonValue());
    o.insert(QStringLiteral("message"), l.message);
    return o;
}

// A successful lookup reads, for example, architecture entry (pkgA, pkgB). A failed one is shown
// by its message alone, and its entry is left unread.
QString lookupText(const VerdictText::Lookup& l)
{
    if (!l.found)
        return l.message;
    return QStringLiteral("%1 (%2)").arg(l.fromDefault ? QStringLiteral("\"default\" entry") : QStringLiteral("architecture entry"),
                                         packagesOf(l.entry).join(QStringLiteral(", ")));
}

// The repository's index.json, read and format-checked (not signature-checked).
bool readIndex(const QString& repo, ovrarepo::RepositoryIndex* index, QString* folder, QString* error)
{
    if (repo.startsWith(QLatin1String("file:"))) {
        *folder = QUrl(repo).toLocalFile();
    } else if (repo.contains(QLatin1String("://"))) {
        *error = QStringLiteral("--repo takes a repository folder or a file:// url, not %1").arg(repo);
        return false;
    } else {
        *folder = repo;
    }
    // The folder is already set at this point, so when opening or parsing fails the report can
    // still show which folder was tried.
    QFile f(*folder + QStringLiteral("/index.json"));
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(f.fileName(), f.errorString());
        return false;
    }
    // At most 16 << 20 = 16,777,216 bytes are read, which bounds the memory that a wrong file can
    // take; a longer file reaches the parser cut off at that point.
    const ovrarepo::RepositoryResult r = ovrarepo::RepositoryIndex::parse(f.read(16 << 20), &zpluginconfig::isValidPackageName, index);
    if (!r.ok()) {
        *error = QStringLiteral("%1 is not a repository index: %2").arg(f.fileName(), r.message);
        return false;
    }
    return true;
}

// The rule that kept the architecture entry out decides first; the message lists and the "default"
// entry matter for a stored resource only. There an invalid default or any error outranks
// warnings: one error and two warnings give Error, two warnings alone give Warning. Rules not
// named in the switch, including ones added later, count as errors.
LintCommand::Level levelOf(const ResourceVerdict& v, const QStringList& errors, const QStringList& warnings)
{
    switch (v.rule) {
    case CatalogRule::Stored:
        break;
    case CatalogRule::NoArchitectureEntry:
        return LintCommand::Level::Note; // normal for a catalogue with several
    case CatalogRule::NoPlatform:
        return LintCommand::Level::Warning;
    default:
        return LintCommand::Level::Error;
    }
    if (v.defaultState == DefaultEntryState::Invalid || !errors.isEmpty())
        return LintCommand::Level::Error;
    return warnings.isEmpty() ? LintCommand::Level::Ok : LintCommand::Level::Warning;
}

} // namespace

// The arch option carries no default value of its own, so value() alone would not supply one;
// run() tests isSet() and takes the fallback from HostCommands::defaultArchitecture().
QVector<ToolCommands::Command> LintCommand::commands()
{
    // One row per command: its group, its handler and its description, whose
    // fields come in CommandDescription's order (name, summary, synopsis,
    // description, arguments, options, shared options, least and most
    // positional arguments, exit status, environment, examples).
    return {
        {QStringLiteral("publisher"), &LintCommand::run,
         {QStringLiteral("catalog lint"),
          QStringLiteral("explain what the component makes of a catalogue document"),
          QStringLiteral("FILE"),
          QStringLiteral(
              "Reads the catalogue document FILE as the component does for one architecture, and says for every "
              "resource whether it is stored and, if not, which loading rule skipped it: the resource is not an object; "
              "it has no \"windows\" platform object; there is no entry for the architecture; or the entry breaks a "
              "rule (\"engine\" missing or not a string; \"runtimeconfig\" missing, null or not a string; \"resource\" "
              "missing, null, not an array, empty, or its first element not a string). An invalid \"default\" entry is "
              "skipped alone.\n\n"
              "For every resource it also shows what a lookup returns with openvinoStatus 0 and with 1: under 1, an "
              "openvino entry is replaced by the resource's \"default\" entry, and without one the resource is not "
              "found. The findings are the component's own loader's.\n\n"
              "With --repo, the packages that stored entries name (and the configuration package) are looked up in "
              "the repository's index.json; the ones it lacks are listed. The index is read, not signature-checked "
              "(see 'ovramodel repo verify').\n\n"
              "Findings are errors (a malformed resource or entry, an invalid \"default\" entry, a \"runtimeconfig\" "
              "that is absolute or has a \"..\" component and so could leave runconfig/, a package missing from the "
              "repository), warnings (an unknown engine taken as tflite, a package list cut short at a "
              "non-string, no \"windows\" object, not found under openvinoStatus 1) or notes (no entry for this "
              "architecture)."),
          {{QStringLiteral("FILE"),
            QStringLiteral("The catalogue document (or config.json with --encrypted); - for standard "
                           "input.")}},
          {QCommandLineOption(QStringLiteral("arch"),
                              QStringLiteral("The architecture key to read entries for (default x86)."),
                              QStringLiteral("KEY")),
           QCommandLineOption(QStringLiteral("encrypted"),
                              QStringLiteral("FILE is an encrypted config.json; decrypt it with the key file.")),
           QCommandLineOption(QStringLiteral("repo"),
                              QStringLiteral("Also list named packages that the index of the repository "
                                             "REPO (a folder or file:// url) lacks."),
                              QStringLiteral("REPO"))},
          CommandDescription::KeyFileOption | CommandDescription::JsonOption,
          1,
          1,
          QStringList{QStringLiteral("0  no errors (warnings and notes may have been printed)"),
                      QStringLiteral("1  errors found, or FILE (or the repository index) unreadable")},
          QStringList{QStringLiteral("OVRA_CATALOG_KEY_FILE")},
          QStringList{QStringLiteral("ovramodel catalog lint catalog.json"),
                      QStringLiteral("ovramodel catalog lint --arch arm64 --repo ./repo catalog.json"),
                      QStringLiteral("ovramodel catalog lint --encrypted --key-file catalog.key --json config.json")}}},
    };
}

// The names appear as "level" in the JSON output, so they are part of what scripts may match on.
QString LintCommand::levelName(Level level)
{
    switch (level) {
    case Level::Ok:
        return QStringLiteral("ok");
    case Level::Note:
        return QStringLiteral("note");
    case Level::Warning:
        return QStringLiteral("warning");
    case Level::Error:
        return QStringLiteral("error");
    }
    return QString();
}

// Works in two steps: each resource gets its verdict, messages and level while the package names
// are gathered, and then, with a repository, those names are looked up. The errors count therefore
// mixes resources at level Error, each counted once however many messages it has, with repository
// failures. Two such resources and three missing packages give errors == 5.
LintCommand::Findings LintCommand::find(const std::string& text, const std::string& architecture, const QString& repo)
{
    Findings f;
    ResourceCatalog catalog;
    // The key must be set before Explain() runs, because the verdicts are for one architecture and
    // Explain() is handed nothing but the document.
    catalog.SetArchitectureKey(architecture);
    f.platform = catalog.platformKey();
    f.architecture = architecture;
    auto document = std::make_shared<Json::Value>();
    std::string documentError;
    // On failure the result carries just the platform, the architecture and the message. The
    // errors count stays 0, so a caller that looked at the counts alone would take an unreadable
    // document for one without errors.
    if (ResourceCatalog::ReadDocument(text, *document, &documentError) != CatalogResult::Ok) {
        f.documentError = q(documentError);
        return f;
    }
    // Shared ownership keeps the parsed tree alive as long as any copy of the Findings. Without
    // this member the verdicts would be left pointing at freed memory once find() returns.
    f.document = document;

    // Packages the stored entries name, with the resources naming them.
    QMap<QString, QStringList> named;
    // The configuration package is entered with no resources, so it is looked up even if no entry
    // names it. An empty list is also how text() recognises it among the missing packages.
    named[QLatin1String(kConfigPackageName)] = QStringList();
    for (ResourceVerdict& verdict : catalog.Explain(*document)) {
        ResourceFinding r;
        r.verdict = std::move(verdict);
        // The reference goes into r, not into the moved-from loop variable, and it must not be
        // used after r itself is moved into f.resources at the end of the loop.
        const ResourceVerdict& v = r.verdict;
        const QString name = q(v.name());
        r.problem = VerdictText::resourceProblem(v, f.platform, architecture);
        if (v.defaultState == DefaultEntryState::Invalid)
            r.defaultProblem = VerdictText::entryProblem(v.defaultEntry);
        r.errors = VerdictText::entryErrors(v.entry);
        r.warnings = VerdictText::entryWarnings(v.entry);
        // Messages about a stored "default" entry join the resource's own lists, with a prefix to
        // tell them apart, and so count towards its level. An invalid one adds nothing here:
        // defaultProblem describes it, and levelOf() raises the level from its state.
        if (v.defaultState == DefaultEntryState::Stored) {
            for (const QString& e : VerdictText::entryErrors(v.defaultEntry))
                r.errors.append(QStringLiteral("\"default\" entry: ") + e);
            for (const QString& w : VerdictText::entryWarnings(v.defaultEntry))
                r.warnings.append(QStringLiteral("\"default\" entry: ") + w);
        }
        r.warnings += VerdictText::resourceWarnings(v);
        // The status doubles as the array index, which is what lets json() and text() read
        // lookup[0] and lookup[1] as the answers for openvinoStatus 0 and 1.
        for (int status = 0; status < 2; ++status)
            r.lookup[status] = VerdictText::lookup(v, status);
        // Has to follow the steps above, since the level is taken from the complete lists,
        // including what resourceWarnings() added. A message appended later would be printed but
        // would not count.
        r.level = levelOf(v, r.errors, r.warnings);
        f.errors += r.level == Level::Error ? 1 : 0;
        f.warnings += r.level == Level::Warning ? 1 : 0;
        f.stored += v.stored() ? 1 : 0;
        if (v.stored()) {
            // QMap's operator[] creates an empty list for a package met for the first time, so no
            // separate insert is needed.
            for (const QString& p : packagesOf(v.entry.entry))
                named[p].append(name);
        }
        if (v.defaultState == DefaultEntryState::Stored) {
            for (const QString& p : packagesOf(v.defaultEntry.entry)) {
                // Lists a resource once for a package that both its entries name. If the
                // architecture entry names a and b and the default names b and c, then b already
                // holds the resource here and only c gains it.
                if (!named[p].contains(name))
                    named[p].append(name);
            }
        }
        f.resources.push_back(std::move(r));
    }

    if (!repo.isEmpty()) {
        f.repositoryChecked = true;
        ovrarepo::RepositoryIndex index;
        // An index that cannot be read counts as one error, and no package is then reported
        // missing, as there was nothing to compare with.
        if (!readIndex(repo, &index, &f.repositoryFolder, &f.repositoryError)) {
            ++f.errors;
        } else {
            f.repositorySerial = index.serial();
            // QMap walks its keys in sorted order, so the missing packages come out by name,
            // whatever order the document names them in.
            for (auto it = named.constBegin(); it != named.constEnd(); ++it) {
                if (index.find(it.key()))
                    continue;
                ++f.errors;
                f.missingPackages.push_back({it.key(), it.value()});
            }
        }
    }
    return f;
}

// The file name is just echoed as the caller gave it; nothing is read here. Values that do not
// apply are mostly written as null rather than left out.
QJsonObject LintCommand::json(const Findings& f, const QString& file)
{
    QJsonObject doc;
    doc.insert(QStringLiteral("file"), file);
    doc.insert(QStringLiteral("architecture"), q(f.architecture));
    doc.insert(QStringLiteral("platform"), q(f.platform));
    QJsonObject document;
    document.insert(QStringLiteral("ok"), f.documentError.isEmpty());
    document.insert(QStringLiteral("error"), f.documentError.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(f.documentError));
    doc.insert(QStringLiteral("document"), document);
    // Readers must look at "ok" in the document object first: resources, repository and summary
    // are absent after this return.
    if (!f.documentError.isEmpty())
        return doc;

    QJsonArray resources;
    for (const ResourceFinding& r : f.resources) {
        const ResourceVerdict& v = r.verdict;
        QJsonObject o;
        o.insert(QStringLiteral("name"), q(v.name()));
        o.insert(QStringLiteral("stored"), v.stored());
        o.insert(QStringLiteral("level"), levelName(r.level));
        // The rule is the loader's short code and the message its wording. Both are null for a
        // stored resource, whose remaining problems are in the errors and warnings arrays instead.
        o.insert(QStringLiteral("rule"), v.stored() ? QJsonValue(QJsonValue::Null) : QJsonValue(QLatin1String(catalogRuleCode(v.rule))));
        o.insert(QStringLiteral("message"), v.stored() ? QJsonValue(QJsonValue::Null) : QJsonValue(r.problem));
        o.insert(QStringLiteral("entry"), v.stored() ? entryJson(v.entry) : QJsonValue(QJsonValue::Null));
        QJsonObject d;
        d.insert(QStringLiteral("state"), defaultStateName(v.defaultState));
        // An invalid entry is the one state with a rule to report. The other states give null here
        // and are told apart by "state".
        d.insert(QStringLiteral("rule"), v.defaultState == DefaultEntryState::Invalid
                                             ? QJsonValue(QLatin1String(catalogRuleCode(v.defaultEntry.rule)))
                                             : QJsonValue(QJsonValue::Null));
        d.insert(QStringLiteral("entry"), v.defaultState == DefaultEntryState::Stored ? entryJson(v.defaultEntry)
                                                                                   : QJsonValue(QJsonValue::Null));
        o.insert(QStringLiteral("default"), d);
        QJsonObject lookups;
        lookups.insert(QStringLiteral("openvinoStatus0"), lookupJson(r.lookup[0]));
        lookups.insert(QStringLiteral("openvinoStatus1"), lookupJson(r.lookup[1]));
        o.insert(QStringLiteral("lookup"), lookups);
        o.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(r.warnings));
        o.insert(QStringLiteral("errors"), QJsonArray::fromStringList(r.errors));
        resources.append(o);
    }
    doc.insert(QStringLiteral("resources"), resources);

    // The value stays null when no check was asked for. An object with a non-null error means that
    // the index could not be read; missingPackages and serial are then left out, because an empty
    // list would look like a check that found nothing missing.
    QJsonValue repoJson(QJsonValue::Null);
    if (f.repositoryChecked) {
        QJsonObject repo;
        repo.insert(QStringLiteral("path"), f.repositoryFolder);
        if (!f.repositoryError.isEmpty()) {
            repo.insert(QStringLiteral("error"), f.repositoryError);
        } else {
            repo.insert(QStringLiteral("error"), QJsonValue(QJsonValue::Null));
            QJsonArray missing;
            for (const MissingPackage& m : f.missingPackages) {
                QJsonObject o;
                o.insert(QStringLiteral("package"), m.package);
                o.insert(QStringLiteral("resources"), QJsonArray::fromStringList(m.resources));
                missing.append(o);
            }
            repo.insert(QStringLiteral("missingPackages"), missing);
            // QJsonValue has no unsigned 64-bit form, hence the cast. A double holds whole numbers
            // exactly up to 2^53 = 9,007,199,254,740,992; a larger serial may be rounded.
            repo.insert(QStringLiteral("serial"), static_cast<double>(f.repositorySerial));
        }
        repoJson = repo;
    }
    doc.insert(QStringLiteral("repository"), repoJson);
    // The verdicts are the loader's own; kept for readers of earlier output.
    doc.insert(QStringLiteral("consistentWithLoader"), true);
    doc.insert(QStringLiteral("loaderDifferences"), QJsonArray());
    QJsonObject summary;
    summary.insert(QStringLiteral("resources"), static_cast<int>(f.resources.size()));
    summary.insert(QStringLiteral("stored"), f.stored);
    // Includes the repository errors, so this number can be higher than the count of resources
    // whose level is "error".
    summary.insert(QStringLiteral("errors"), f.errors);
    summary.insert(QStringLiteral("warnings"), f.warnings);
    doc.insert(QStringLiteral("summary"), summary);
    return doc;
}

// Writes a summary line, then the resources in the order find() stored them, then the repository
// lines. It does not look at documentError, so it is meant for a document that could be read;
// run() returns before calling it otherwise.
QString LintCommand::text(const Findings& f, const QString& file)
{
    QString report = QStringLiteral("%1, architecture %2 (platform \"%3\"): %4 resource(s), %5 stored, %6 error(s), "
                                    "%7 warning(s)\n")
                         .arg(file, q(f.architecture), q(f.platform))
                         .arg(f.resources.size())
                         .arg(f.stored)
                         .arg(f.errors)
                         .arg(f.warnings);
    for (const ResourceFinding& r : f.resources) {
        const ResourceVerdict& v = r.verdict;
        // A resource that was not stored gets this one line with its problem and rule code. The
        // entry, default, lookup, error and warning lines are written for stored ones only.
        if (!v.stored()) {
            report += QStringLiteral("%1: not stored: %2 [%3]\n").arg(q(v.name()), r.problem, QLatin1String(catalogRuleCode(v.rule)));
            continue;
        }
        report += QStringLiteral("%1: stored\n").arg(q(v.name()));
        report += QStringLiteral("  entry:    %1\n").arg(entryText(v.entry.entry));
        switch (v.defaultState) {
        case DefaultEntryState::Stored:
            report += QStringLiteral("  default:  %1\n").arg(entryText(v.defaultEntry.entry));
            break;
        case DefaultEntryState::Invalid:
            report += QStringLiteral("  default:  invalid, skipped: %1 [%2]\n")
                          .arg(r.defaultProblem, QLatin1String(catalogRuleCode(v.defaultEntry.rule)));
            break;
        // NotRead and Absent both read "none" here; the JSON output keeps them apart.
        default:
            report += QStringLiteral("  default:  none\n");
            break;
        }
        report += QStringLiteral("  lookup:   openvinoStatus 0: %1\n").arg(lookupText(r.lookup[0]));
        report += QStringLiteral("            openvinoStatus 1: %1\n").arg(lookupText(r.lookup[1]));
        for (const QString& e : r.errors)
            report += QStringLiteral("  error:    %1\n").arg(e);
        for (const QString& w : r.warnings)
            report += QStringLiteral("  warning:  %1\n").arg(w);
    }
    if (f.repositoryChecked) {
        if (!f.repositoryError.isEmpty())
            report += QStringLiteral("repository: %1\n").arg(f.repositoryError);
        // The list is filled only after the index was read, so following a repositoryError this
        // loop has nothing to print. A check that finds every package adds no repository line at
        // all.
        for (const MissingPackage& m : f.missingPackages) {
            // If some resource also names the configuration package, its list is not empty and it
            // is reported in the second form, like any other package.
            report += m.resources.isEmpty()
                         ? QStringLiteral("repository: lacks the configuration package %1\n").arg(m.package)
                         : QStringLiteral("repository: lacks %1 (named by %2)\n").arg(m.package, m.resources.join(QStringLiteral(", ")));
        }
    }
    return report;
}

// The architecture is checked before any input is read, so a usage error has no side effects.
// Failures before find() go out through the Invocation; after it, the findings themselves are the
// output.
ExitCode LintCommand::run(const Invocation& inv)
{
    // The index is not guarded: this command's row in commands() sets both the least and the most
    // positional arguments to 1, and that must have been enforced before run() is called.
    const QString file = inv.positional().at(0);
    const std::string architecture =
        inv.isSet(QStringLiteral("arch")) ? inv.value(QStringLiteral("arch")).toStdString()
                                          : HostCommands::defaultArchitecture().toStdString();
    // Catches --arch given with an empty value, and an empty host default as well.
    if (architecture.empty())
        return inv.usageError(QStringLiteral("--arch needs a non-empty key"));

    QString error;
    QByteArray bytes;
    if (!CatalogCommands::readInput(file, &bytes, &error))
        return inv.fail(error);
    // Decryption ends by replacing bytes with the plain text, so the code below treats both kinds
    // of input alike.
    if (inv.isSet(QStringLiteral("encrypted"))) {
        SecretBytes key;
        SecretBytes iv;
        QString keyPath;
        // The key path comes back with the key so that a failed decryption can name the key file
        // that was tried.
        if (!CatalogCommands::loadKey(&key, &iv, &keyPath, &error))
            return inv.fail(error);
        QByteArray plain;
        if (!CatalogCommands::decryptWithKey(key, iv, bytes, &plain))
            return inv.fail(QStringLiteral("%1 does not decrypt with the key in %2").arg(file, keyPath));
        bytes = plain;
    }

    // An empty string stands for no repository check, so --repo with an empty value acts as if the
    // option were not given.
    const Findings findings = find(bytes.toStdString(), architecture,
                                   inv.isSet(QStringLiteral("repo")) ? inv.value(QStringLiteral("repo")) : QString());
    if (!findings.documentError.isEmpty()) {
        if (inv.json())
            Console::json(json(findings, file));
        // Console::error() is used rather than inv.fail(), because under --json the findings are
        // already printed and fail() would add a second JSON document.
        Console::error(inv.description().name,
                       QStringLiteral("%1: the component cannot read it: %2").arg(file, findings.documentError));
        return ExitCode::Failed;
    }
    if (inv.json())
        Console::json(json(findings, file));
    else
        Console::out(text(findings, file));
    if (findings.errors > 0)
        Console::error(inv.description().name, QStringLiteral("%1: %2 error(s)").arg(file).arg(findings.errors));
    // Warnings and notes leave the status at Done, which matches the exit status text in
    // commands().
    return findings.errors == 0 ? ExitCode::Done : ExitCode::Failed;
}
