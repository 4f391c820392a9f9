/*
 * Lists what the installed catalogue offers for one architecture and joins it with what is on
 * disk. The handler settles the architecture first, opens the catalogue for it and stops there if
 * the catalogue cannot be read. The two word-only outputs leave next; otherwise the package sizes
 * from the plug-in root's store go into a hash, and one pass over the resource names builds the
 * JSON rows and the text side by side. The output form is chosen only at the end, so both rest on
 * the same lookups.
 */
#include "ResourceCommands.h"

#include "CatalogInspector.h"
#include "Console.h"
#include "HostCommands.h"
#include "Invocation.h"
#include "ProgressView.h"
#include "ToolMaintenance.h"

#include "catalog/EngineKind.h"
#include "host/zpluginconfig.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

// The option names here are the same strings resources() asks for, so a renamed option has to
// change in both places.
QVector<ToolCommands::Command> ResourceCommands::commands()
{
    // One row per command, as in HostCommands::commands().
    return {
        {QStringLiteral("host"), &ResourceCommands::resources,
         {QStringLiteral("resources"),
          QStringLiteral("list the catalogue's resources: engine, packages, sizes, available or why not"),
          QString(),
          QStringLiteral(
              "Reads the installed catalogue as the component does (the configuration package below the plug-in "
              "root, decrypted with the catalogue key) and lists every resource it has for the platform, with the "
              "entry the loader takes for the architecture: the engine, the packages, the size of those installed, "
              "and whether the resource is available now; when it is not, the first reason, as 'ovramodel paths' "
              "gives it. The last line counts them.\n\n"
              "With --names, only the resource names, one a line; with --arches, only the architecture keys the "
              "catalogue has entries for (what the bash completion reads)."),
          {},
          {QCommandLineOption(QStringLiteral("arch"),
                              QStringLiteral("Read the catalogue for architecture KEY (default: the component's, x86)."),
                              QStringLiteral("KEY")),
           QCommandLineOption(QStringLiteral("names"), QStringLiteral("Print only the resource names, one a line.")),
           QCommandLineOption(QStringLiteral("arches"),
                              QStringLiteral("Print only the catalogue's architecture keys, one a line."))},
          CommandDescription::SettingsOption | CommandDescription::PluginRootUse | CommandDescription::KeyFileOption |
              CommandDescription::JsonOption,
          0,
          0,
          QStringList{QStringLiteral("0  the resources were listed, available or not"),
                      QStringLiteral("1  the catalogue cannot be read (not installed, no key, does not decrypt)")},
          QStringList{QStringLiteral("OVRA_SETTINGS"), QStringLiteral("OVRA_CATALOG_KEY_FILE"),
                      QStringLiteral("XDG_DATA_HOME")},
          QStringList{QStringLiteral("ovramodel resources"), QStringLiteral("ovramodel resources --arch arm64 --json")}}},
    };
}

ExitCode ResourceCommands::resources(const Invocation& inv)
{
    QString architecture = HostCommands::defaultArchitecture();
    // An --arch with an empty value is a usage error and does not fall back to the default, so a
    // script with an unset variable does not get another architecture's listing.
    if (inv.isSet(QStringLiteral("arch"))) {
        architecture = inv.value(QStringLiteral("arch"));
        if (architecture.isEmpty())
            return inv.usageError(QStringLiteral("--arch needs a non-empty key"));
    }
    CatalogInspector catalog(architecture.toStdString());
    if (catalog.state() != CatalogInspector::State::Ok)
        return inv.fail(QStringLiteral("cannot read the catalogue: %1").arg(catalog.problem()));
    // These two forms return before the store is read and before --json is looked at. With both
    // given, --names wins, since the conditional tests it first.
    if (inv.isSet(QStringLiteral("names")) || inv.isSet(QStringLiteral("arches"))) {
        const QStringList words = inv.isSet(QStringLiteral("names")) ? catalog.resourceNames() : catalog.architectureKeys();
        // The closing newline is added only when there are words: a and b give "a\nb\n", while an
        // empty list gives an empty string instead of one blank line.
        Console::out(words.isEmpty() ? QString() : words.join(QLatin1Char('\n')) + QLatin1Char('\n'));
        return ExitCode::Done;
    }

    const ovrarepo::RepositoryMaintenance store = ToolMaintenance::of(zpluginconfig::pluginRootPath());
    QHash<QString, qint64> installed;
    for (const ovrarepo::RepositoryMaintenance::Package& p : store.list())
        installed.insert(p.name, p.bytes);

    QJsonArray rows;
    QString out;
    int available = 0;
    const QStringList names = catalog.resourceNames();
    for (const QString& name : names) {
        QJsonObject o;
        o.insert(QStringLiteral("name"), name);
        ResourceEntry entry;
        // findEntry() and explainPaths() are asked separately: a resource without an entry still
        // gets a row, with a null engine, no packages and whatever reason explainPaths() gives.
        const bool hasEntry = catalog.findEntry(name.toStdString(), &entry);
        const CatalogInspector::Explanation why = catalog.explainPaths(name.toStdString());
        const bool isAvailable = why.code == QLatin1String("available");
        available += isAvailable ? 1 : 0;
        QJsonArray packages;
        QString packageLines;
        // Starts again for each resource, so a package named by two resources counts in full in
        // both rows; the rows cannot be added up to get the disk use.
        qint64 bytes = 0;
        if (hasEntry) {
            for (const std::string& p : entry.packages) {
                const QString package = QString::fromStdString(p);
                QJsonObject po;
                po.insert(QStringLiteral("package"), package);
                po.insert(QStringLiteral("installed"), installed.contains(package));
                // Null marks a package that is not installed, which a size of 0 could not tell
                // from an installed but empty one. The sum below takes 0 for it: one package of
                // 300 bytes and one absent give installedBytes 300.
                po.insert(QStringLiteral("sizeBytes"), installed.contains(package)
                                                           ? QJsonValue(static_cast<double>(installed.value(package)))
                                                           : QJsonValue());
                packages.append(po);
                bytes += installed.value(package, 0);
                packageLines += QStringLiteral("  %1  %2\n")
                                    .arg(package.leftJustified(30), installed.contains(package)
                                                                        ? ProgressView::bytesText(installed.value(package))
                                                                        : QStringLiteral("not installed"));
            }
        }
        const QString engine = hasEntry ? QString::fromLatin1(engineKindName(entry.engine)) : QString();
        o.insert(QStringLiteral("engine"), hasEntry ? QJsonValue(engine) : QJsonValue());
        o.insert(QStringLiteral("packages"), packages);
        o.insert(QStringLiteral("installedBytes"), static_cast<double>(bytes));
        o.insert(QStringLiteral("available"), isAvailable);
        QJsonObject reason;
        reason.insert(QStringLiteral("code"), why.code);
        reason.insert(QStringLiteral("message"), why.message);
        o.insert(QStringLiteral("reason"), isAvailable ? QJsonValue() : QJsonValue(reason));
        rows.append(o);
        // All four texts go into one arg() call, which replaces them in a single pass, so a
        // percent sign in a name or message is not taken for a placeholder.
        out += QStringLiteral("%1 (%2): %3%4\n")
                   .arg(name, architecture, hasEntry ? engine + QStringLiteral(", ") : QString(),
                        isAvailable ? QStringLiteral("available") : QStringLiteral("not available: ") + why.message);
        out += packageLines;
    }
    if (inv.json()) {
        QJsonObject doc;
        doc.insert(QStringLiteral("architecture"), architecture);
        doc.insert(QStringLiteral("pluginRoot"), store.root());
        doc.insert(QStringLiteral("resources"), rows);
        Console::json(doc);
        return ExitCode::Done;
    }
    // Counts every name, with an entry or not: 3 names of which 1 is available give "3 resources,
    // 1 available", and a single name drops the s.
    out += QStringLiteral("%1 resource%2, %3 available\n")
               .arg(names.size())
               .arg(names.size() == 1 ? QString() : QStringLiteral("s"))
               .arg(available);
    Console::out(out);
    return ExitCode::Done;
}
