#include "LintCommand.h"

#include "CatalogCommands.h"
#include "Console.h"
#include "HostCommands.h"
#include "Invocation.h"

#include "catalog/CatalogKeyFile.h"
#include "catalog/ResourceCatalog.h"
#include "host/ZOpensslAesEncrypt.h"
#include "host/zpluginconfig.h"
#include "repository/RepositoryIndex.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QUrl>

#include <json/value.h>

#include <set>

namespace {

const char kConfigPackage[] = "zwebaideployjson";

QString q(const std::string& s) { return QString::fromStdString(s); }

QStringList packagesOf(const ResourceEntry& e)
{
    QStringList out;
    for (const std::string& p : e.packages)
        out.append(q(p));
    return out;
}

QJsonValue entryJson(const CatalogRules::EntryVerdict& v)
{
    if (!v.valid)
        return QJsonValue(QJsonValue::Null);
    QJsonObject o;
    o.insert(QStringLiteral("engine"), CatalogRules::engineName(v.entry.engine));
    o.insert(QStringLiteral("runtimeconfig"), q(v.entry.runtimeConfig));
    o.insert(QStringLiteral("packages"), QJsonArray::fromStringList(packagesOf(v.entry)));
    return o;
}

QString entryText(const ResourceEntry& e)
{
    return QStringLiteral("engine %1, runtimeconfig %2, packages %3")
        .arg(CatalogRules::engineName(e.engine), q(e.runtimeConfig), packagesOf(e).join(QStringLiteral(", ")));
}

QString defaultStateName(CatalogRules::DefaultState s)
{
    switch (s) {
    case CatalogRules::DefaultState::NotRead:
        return QStringLiteral("not-read");
    case CatalogRules::DefaultState::Absent:
        return QStringLiteral("absent");
    case CatalogRules::DefaultState::Stored:
        return QStringLiteral("stored");
    case CatalogRules::DefaultState::Invalid:
        return QStringLiteral("invalid");
    }
    return QString();
}

QJsonObject lookupJson(const CatalogRules::Lookup& l)
{
    QJsonObject o;
    o.insert(QStringLiteral("found"), l.found);
    o.insert(QStringLiteral("entry"), !l.found ? QJsonValue(QJsonValue::Null)
                                               : QJsonValue(l.fromDefault ? QStringLiteral("default")
                                                                          : QStringLiteral("architecture")));
    o.insert(QStringLiteral("packages"), QJsonArray::fromStringList(l.found ? packagesOf(l.entry) : QStringList()));
    o.insert(QStringLiteral("runtimeconfig"), l.found ? QJsonValue(q(l.entry.runtimeConfig)) : QJsonValue());
    o.insert(QStringLiteral("message"), l.message);
    return o;
}

QString lookupText(const CatalogRules::Lookup& l)
{
    if (!l.found)
        return l.message;
    return QStringLiteral("%1 (%2)").arg(l.fromDefault ? QStringLiteral("\"default\" entry") : QStringLiteral("architecture entry"),
                                         packagesOf(l.entry).join(QStringLiteral(", ")));
}

bool sameEntry(const ResourceEntry& a, const ResourceEntry& b)
{
    return a.name == b.name && a.runtimeConfig == b.runtimeConfig && a.engine == b.engine && a.packages == b.packages;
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
    QFile f(*folder + QStringLiteral("/index.json"));
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(f.fileName(), f.errorString());
        return false;
    }
    const ovrarepo::RepositoryResult r = ovrarepo::RepositoryIndex::parse(f.read(16 << 20), &zpluginconfig::isValidPackageName, index);
    if (!r.ok()) {
        *error = QStringLiteral("%1 is not a repository index: %2").arg(f.fileName(), r.message);
        return false;
    }
    return true;
}

} // namespace

CommandDescription LintCommand::description()
{
    CommandDescription s;
    s.name = QStringLiteral("catalog lint");
    s.summary = QStringLiteral("explain what the component makes of a catalogue document");
    s.synopsis = QStringLiteral("FILE");
    s.description = QStringLiteral(
        "Reads the catalogue document FILE as the component does for one architecture, and says for every "
        "resource whether it is stored and, if not, which loading rule skipped it: the resource is not an object; "
        "it has no \"windows\" platform object; there is no entry for the architecture; or the entry breaks a "
        "rule (\"engine\" missing or not a string; \"runtimeconfig\" missing, null or not a string; \"resource\" "
        "missing, null, not an array, empty, or its first element not a string). An invalid \"default\" entry is "
        "skipped alone.\n\n"
        "For every resource it also shows what a lookup returns with openvinoStatus 0 and with 1: under 1, an "
        "openvino entry is replaced by the resource's \"default\" entry, and without one the resource is not "
        "found. The findings are checked against the component's own loader in the same run.\n\n"
        "With --repo, the packages that stored entries name (and the configuration package) are looked up in "
        "the repository's index.json; the ones it lacks are listed. The index is read, not signature-checked "
        "(see 'ovramodel repo verify').\n\n"
        "Findings are errors (a malformed resource or entry, an invalid \"default\" entry, a \"runtimeconfig\" "
        "that is absolute or has a \"..\" component and so could leave runconfig/, a package missing from the "
        "repository), warnings (an unknown engine taken as tflite, a package list cut short at a "
        "non-string, no \"windows\" object, not found under openvinoStatus 1) or notes (no entry for this "
        "architecture).");
    s.arguments = {{QStringLiteral("FILE"),
                    QStringLiteral("The catalogue document (or config.json with --encrypted); - for standard "
                                   "input.")}};
    s.options = {QCommandLineOption(QStringLiteral("arch"),
                                    QStringLiteral("The architecture key to read entries for (default x86)."),
                                    QStringLiteral("KEY")),
                 QCommandLineOption(QStringLiteral("encrypted"),
                                    QStringLiteral("FILE is an encrypted config.json; decrypt it with the key file.")),
                 QCommandLineOption(QStringLiteral("repo"),
                                    QStringLiteral("Also list named packages that the index of the repository "
                                                   "REPO (a folder or file:// url) lacks."),
                                    QStringLiteral("REPO"))};
    s.common = CommandDescription::KeyFileOption | CommandDescription::JsonOption;
    s.minPositional = 1;
    s.maxPositional = 1;
    s.exitStatus = QStringList{QStringLiteral("0  no errors (warnings and notes may have been printed)"),
                    QStringLiteral("1  errors found, or FILE (or the repository index) unreadable")};
    s.environment = QStringList{QStringLiteral("OVRA_CATALOG_KEY_FILE")};
    s.examples = QStringList{QStringLiteral("ovramodel catalog lint catalog.json"),
                  QStringLiteral("ovramodel catalog lint --arch arm64 --repo ./repo catalog.json"),
                  QStringLiteral("ovramodel catalog lint --encrypted --key-file catalog.key --json config.json")};
    return s;
}

QString LintCommand::level(const CatalogRules::ResourceVerdict& v)
{
    if (!v.stored) {
        if (v.rule == QLatin1String("no-architecture-entry"))
            return QStringLiteral("note");
        if (v.rule == QLatin1String("no-platform"))
            return QStringLiteral("warning");
        return QStringLiteral("error");
    }
    if (v.defaultState == CatalogRules::DefaultState::Invalid || !v.entry.errors.isEmpty()
        || (v.defaultState == CatalogRules::DefaultState::Stored && !v.defaultEntry.errors.isEmpty()))
        return QStringLiteral("error");
    if (!v.warnings.isEmpty() || !v.entry.warnings.isEmpty() ||
        (v.defaultState == CatalogRules::DefaultState::Stored && !v.defaultEntry.warnings.isEmpty()))
        return QStringLiteral("warning");
    return QStringLiteral("ok");
}

QStringList LintCommand::compareWithLoader(const std::string& text, const std::string& architecture,
                                           const std::vector<CatalogRules::ResourceVerdict>& verdicts)
{
    QStringList differences;
    ResourceCatalog catalog;
    catalog.SetArchitectureKey(architecture);
    const CatalogResult parsed = catalog.ParseCatalog(text);
    if (parsed != CatalogResult::Ok) {
        differences.append(QStringLiteral("the loader refused the document the rules accepted"));
        return differences;
    }
    const ResourceCatalog::Contents contents = catalog.contents();
    std::set<std::string> stored;
    std::set<std::string> defaults;
    for (const CatalogRules::ResourceVerdict& v : verdicts) {
        const QString name = q(v.name);
        const auto arch = contents.archEntries.find(v.name);
        if (v.stored != (arch != contents.archEntries.end()))
            differences.append(QStringLiteral("%1: the rules say %2, the loader %3")
                                   .arg(name, v.stored ? QStringLiteral("stored") : QStringLiteral("skipped"),
                                        v.stored ? QStringLiteral("skipped") : QStringLiteral("stored")));
        else if (v.stored && !sameEntry(v.entry.entry, arch->second))
            differences.append(QStringLiteral("%1: the stored entry differs").arg(name));
        if (v.stored)
            stored.insert(v.name);
        const bool hasDefault = v.defaultState == CatalogRules::DefaultState::Stored;
        const auto def = contents.defaultEntries.find(v.name);
        if (hasDefault != (def != contents.defaultEntries.end()))
            differences.append(QStringLiteral("%1: the rules and the loader differ on the \"default\" entry").arg(name));
        else if (hasDefault && !sameEntry(v.defaultEntry.entry, def->second))
            differences.append(QStringLiteral("%1: the stored \"default\" entry differs").arg(name));
        if (hasDefault)
            defaults.insert(v.name);
    }
    for (const auto& [name, entry] : contents.archEntries) {
        if (!stored.count(name))
            differences.append(QStringLiteral("%1: stored by the loader but not explained").arg(q(name)));
    }
    for (const auto& [name, entry] : contents.defaultEntries) {
        if (!defaults.count(name))
            differences.append(QStringLiteral("%1: \"default\" entry stored by the loader but not explained").arg(q(name)));
    }
    return differences;
}

ExitCode LintCommand::run(const Invocation& inv)
{
    const QString file = inv.positional().at(0);
    const std::string architecture =
        inv.isSet(QStringLiteral("arch")) ? inv.value(QStringLiteral("arch")).toStdString()
                                          : HostCommands::defaultArchitecture().toStdString();
    if (architecture.empty())
        return inv.usageError(QStringLiteral("--arch needs a non-empty key"));

    QString error;
    QByteArray bytes;
    if (!CatalogCommands::readInput(file, &bytes, &error))
        return inv.fail(error);
    if (inv.isSet(QStringLiteral("encrypted"))) {
        QByteArray key;
        QByteArray iv;
        QString keyPath;
        if (!CatalogCommands::loadKey(&key, &iv, &keyPath, &error))
            return inv.fail(error);
        QByteArray plain;
        const bool decrypted = ZOpensslAesEncrypt::aesOplDecryptCBCMode(key, iv, bytes, plain);
        CatalogKeyFile::wipe(key);
        if (!decrypted)
            return inv.fail(QStringLiteral("%1 does not decrypt with the key in %2").arg(file, keyPath));
        bytes = plain;
    }
    const std::string text = bytes.toStdString();

    QJsonObject doc;
    doc.insert(QStringLiteral("file"), file);
    doc.insert(QStringLiteral("architecture"), q(architecture));
    doc.insert(QStringLiteral("platform"), QLatin1String(CatalogRules::platformKey()));

    Json::Value root;
    QString documentError;
    if (!CatalogRules::parseDocument(text, &root, &documentError)) {
        if (inv.json()) {
            QJsonObject d;
            d.insert(QStringLiteral("ok"), false);
            d.insert(QStringLiteral("error"), documentError);
            doc.insert(QStringLiteral("document"), d);
            Console::json(doc);
        }
        Console::error(inv.description().name, QStringLiteral("%1: the component cannot read it: %2").arg(file, documentError));
        return ExitCode::Failed;
    }

    const std::vector<CatalogRules::ResourceVerdict> verdicts = CatalogRules::explain(root, architecture);
    const QStringList differences = compareWithLoader(text, architecture, verdicts);

    // Packages the stored entries name, with the resources naming them.
    QMap<QString, QStringList> named;
    named[QString::fromLatin1(kConfigPackage)] = QStringList();
    for (const CatalogRules::ResourceVerdict& v : verdicts) {
        if (v.stored) {
            for (const QString& p : packagesOf(v.entry.entry))
                named[p].append(q(v.name));
        }
        if (v.defaultState == CatalogRules::DefaultState::Stored) {
            for (const QString& p : packagesOf(v.defaultEntry.entry)) {
                if (!named[p].contains(q(v.name)))
                    named[p].append(q(v.name));
            }
        }
    }

    int errors = differences.size();
    int warnings = 0;
    int stored = 0;
    QJsonArray resources;
    QString report;
    for (const CatalogRules::ResourceVerdict& v : verdicts) {
        const QString lvl = level(v);
        errors += lvl == QLatin1String("error") ? 1 : 0;
        warnings += lvl == QLatin1String("warning") ? 1 : 0;
        stored += v.stored ? 1 : 0;
        QStringList allWarnings = v.entry.warnings;
        if (v.defaultState == CatalogRules::DefaultState::Stored)
            for (const QString& w : v.defaultEntry.warnings)
                allWarnings.append(QStringLiteral("\"default\" entry: ") + w);
        allWarnings += v.warnings;
        QStringList entryErrors = v.entry.errors;
        if (v.defaultState == CatalogRules::DefaultState::Stored)
            for (const QString& e : v.defaultEntry.errors)
                entryErrors.append(QStringLiteral("\"default\" entry: ") + e);

        QJsonObject r;
        r.insert(QStringLiteral("name"), q(v.name));
        r.insert(QStringLiteral("stored"), v.stored);
        r.insert(QStringLiteral("level"), lvl);
        r.insert(QStringLiteral("rule"), v.stored ? QJsonValue(QJsonValue::Null) : QJsonValue(v.rule));
        r.insert(QStringLiteral("message"), v.stored ? QJsonValue(QJsonValue::Null) : QJsonValue(v.message));
        r.insert(QStringLiteral("entry"), v.stored ? entryJson(v.entry) : QJsonValue(QJsonValue::Null));
        QJsonObject d;
        d.insert(QStringLiteral("state"), defaultStateName(v.defaultState));
        d.insert(QStringLiteral("rule"), v.defaultState == CatalogRules::DefaultState::Invalid ? QJsonValue(v.defaultEntry.rule)
                                                                                             : QJsonValue(QJsonValue::Null));
        d.insert(QStringLiteral("entry"), v.defaultState == CatalogRules::DefaultState::Stored ? entryJson(v.defaultEntry)
                                                                                             : QJsonValue(QJsonValue::Null));
        r.insert(QStringLiteral("default"), d);
        QJsonObject lookups;
        lookups.insert(QStringLiteral("openvinoStatus0"), lookupJson(v.lookup[0]));
        lookups.insert(QStringLiteral("openvinoStatus1"), lookupJson(v.lookup[1]));
        r.insert(QStringLiteral("lookup"), lookups);
        r.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(allWarnings));
        r.insert(QStringLiteral("errors"), QJsonArray::fromStringList(entryErrors));
        resources.append(r);

        if (!v.stored) {
            report += QStringLiteral("%1: not stored: %2 [%3]\n").arg(q(v.name), v.message, v.rule);
            continue;
        }
        report += QStringLiteral("%1: stored\n").arg(q(v.name));
        report += QStringLiteral("  entry:    %1\n").arg(entryText(v.entry.entry));
        switch (v.defaultState) {
        case CatalogRules::DefaultState::Stored:
            report += QStringLiteral("  default:  %1\n").arg(entryText(v.defaultEntry.entry));
            break;
        case CatalogRules::DefaultState::Invalid:
            report += QStringLiteral("  default:  invalid, skipped: %1 [%2]\n").arg(v.defaultEntry.message, v.defaultEntry.rule);
            break;
        default:
            report += QStringLiteral("  default:  none\n");
            break;
        }
        report += QStringLiteral("  lookup:   openvinoStatus 0: %1\n").arg(lookupText(v.lookup[0]));
        report += QStringLiteral("            openvinoStatus 1: %1\n").arg(lookupText(v.lookup[1]));
        for (const QString& e : entryErrors)
            report += QStringLiteral("  error:    %1\n").arg(e);
        for (const QString& w : allWarnings)
            report += QStringLiteral("  warning:  %1\n").arg(w);
    }

    QJsonValue repoJson(QJsonValue::Null);
    if (inv.isSet(QStringLiteral("repo"))) {
        ovrarepo::RepositoryIndex index;
        QString folder;
        QJsonObject repo;
        if (!readIndex(inv.value(QStringLiteral("repo")), &index, &folder, &error)) {
            ++errors;
            repo.insert(QStringLiteral("error"), error);
            report += QStringLiteral("repository: %1\n").arg(error);
        } else {
            repo.insert(QStringLiteral("error"), QJsonValue(QJsonValue::Null));
            QJsonArray missing;
            for (auto it = named.constBegin(); it != named.constEnd(); ++it) {
                if (index.find(it.key()))
                    continue;
                ++errors;
                QJsonObject m;
                m.insert(QStringLiteral("package"), it.key());
                m.insert(QStringLiteral("resources"), QJsonArray::fromStringList(it.value()));
                missing.append(m);
                report += it.value().isEmpty()
                             ? QStringLiteral("repository: lacks the configuration package %1\n").arg(it.key())
                             : QStringLiteral("repository: lacks %1 (named by %2)\n")
                                   .arg(it.key(), it.value().join(QStringLiteral(", ")));
            }
            repo.insert(QStringLiteral("missingPackages"), missing);
            repo.insert(QStringLiteral("serial"), static_cast<double>(index.serial()));
        }
        repo.insert(QStringLiteral("path"), folder);
        repoJson = repo;
    }
    for (const QString& d : differences)
        report += QStringLiteral("internal error: the lint rules and the component's loader disagree: %1\n").arg(d);

    QJsonObject document;
    document.insert(QStringLiteral("ok"), true);
    document.insert(QStringLiteral("error"), QJsonValue(QJsonValue::Null));
    doc.insert(QStringLiteral("document"), document);
    doc.insert(QStringLiteral("resources"), resources);
    doc.insert(QStringLiteral("repository"), repoJson);
    doc.insert(QStringLiteral("consistentWithLoader"), differences.isEmpty());
    doc.insert(QStringLiteral("loaderDifferences"), QJsonArray::fromStringList(differences));
    QJsonObject summary;
    summary.insert(QStringLiteral("resources"), static_cast<int>(verdicts.size()));
    summary.insert(QStringLiteral("stored"), stored);
    summary.insert(QStringLiteral("errors"), errors);
    summary.insert(QStringLiteral("warnings"), warnings);
    doc.insert(QStringLiteral("summary"), summary);

    if (inv.json()) {
        Console::json(doc);
    } else {
        Console::out(QStringLiteral("%1, architecture %2 (platform \"%3\"): %4 resource(s), %5 stored, %6 error(s), "
                                    "%7 warning(s)\n")
                         .arg(file, q(architecture), QLatin1String(CatalogRules::platformKey()))
                         .arg(verdicts.size())
                         .arg(stored)
                         .arg(errors)
                         .arg(warnings) +
                     report);
    }
    if (errors > 0)
        Console::error(inv.description().name, QStringLiteral("%1: %2 error(s)").arg(file).arg(errors));
    return errors == 0 ? ExitCode::Done : ExitCode::Failed;
}
