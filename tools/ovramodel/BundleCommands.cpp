/*
 * Makes and installs offline bundles. Export turns the resource names of the command line into a
 * package list by way of the installed catalogue, sees to it that the repository is a local folder
 * (an http or https one is downloaded into a temporary folder), and hands both to
 * RepositoryMaintenance. Import passes the bundle to the store of the plugin root and then reports
 * on each package by itself. Both end in one JSON document or plain text, and commands() ties the
 * handlers to their names, options and argument counts in the tool's table.
 */
#include "BundleCommands.h"

#include "CatalogInspector.h"
#include "Console.h"
#include "HistoryCommand.h"
#include "HostCommands.h"
#include "Invocation.h"
#include "TemporaryFolder.h"
#include "ToolMaintenance.h"

#include "HostRepositorySource.h"
#include "catalog/ConfigPackage.h"
#include "host/zpluginconfig.h"


#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>

// The steps run from cheap to costly: options and settings, then the repository's form, then the
// resource names, and only then a download and the bundle itself. A mistyped resource therefore
// ends the run before anything is fetched. The variable repo starts as the text given by the user
// or the settings and must name a local folder by the time exportBundle gets it.
ExitCode BundleCommands::exportBundle(const Invocation& inv)
{
    // The argument counts in the command's row cover positional arguments only, so a missing -o
    // has to be caught here.
    if (!inv.isSet(QStringLiteral("output")))
        return inv.usageError(QStringLiteral("-o FILE is needed"));
    const QString out = inv.value(QStringLiteral("output"));
    ovrarepo::RepositorySettings settings = ovrarepo::hostRepositorySettings();
    // settings is a local copy that goes to both download and exportBundle, so this flag and the
    // changes below hold for this run alone.
    settings.ignoreConditions = inv.isSet(QStringLiteral("force"));
    // Settings that are not what the host wrote serve no export; --repo
    // stands in for a wrong url or mirror list.
    if (!settings.problem.isEmpty()
        && !(inv.isSet(QStringLiteral("repo"))
             && (settings.problemKey == QLatin1String("url") || settings.problemKey == QLatin1String("mirrors"))))
        return inv.fail(settings.problem);
    QString repo = inv.isSet(QStringLiteral("repo")) ? inv.value(QStringLiteral("repo")) : settings.url.toString();
    const QUrl repoUrl(repo);
    // QUrl gives the scheme in lower case, so HTTP and http are treated alike.
    const bool remote = repoUrl.scheme() == QLatin1String("http") || repoUrl.scheme() == QLatin1String("https");
    if (remote) {
        // A --repo that repeats the settings' own url skips this block and keeps the mirrors.
        if (inv.isSet(QStringLiteral("repo")) && repoUrl != settings.url) {
            settings.url = repoUrl; // the settings' mirrors serve their own url
            settings.mirrors.clear();
            settings.problem.clear(); // only a url or mirror problem is left (above)
            settings.problemKey.clear();
        }
    } else if (repo.startsWith(QLatin1String("file:"))) {
        // The maintenance calls take a folder path, so a file url with the path /srv/repo is cut
        // down to /srv/repo. A plain path matches none of these branches and is used as typed.
        repo = repoUrl.toLocalFile();
    } else if (repo.contains(QLatin1String("://")) || repo.isEmpty()) {
        // Reached by schemes other than http, https and file, and by an empty text, as when
        // neither --repo nor the settings name a repository.
        return inv.fail(QStringLiteral("give --repo with the repository folder or url (the settings name %1)")
                            .arg(repo.isEmpty() ? QStringLiteral("none") : repo));
    }
    const QString architecture = inv.isSet(QStringLiteral("arch")) ? inv.value(QStringLiteral("arch"))
                                                                   : HostCommands::defaultArchitecture();
    // The constructor reads and decrypts the catalogue, so state() is already final on the next
    // line.
    const CatalogInspector catalog(architecture.toStdString());
    if (catalog.state() != CatalogInspector::State::Ok)
        return inv.fail(QStringLiteral("cannot read the catalogue: %1").arg(catalog.problem()));
    // The configuration package comes first and is in the bundle whatever resources are named,
    // because the offline machine needs the catalogue as well. The contains() test below keeps one
    // entry for a package that several resources share.
    QStringList packages{QLatin1String(kConfigPackageName)};
    for (const QString& resource : inv.positional()) {
        // The list holds the packages of the architecture's entry and of the default entry. It is
        // empty for an unknown resource and also for one that lists no package under this platform
        // and architecture; both end in the same message.
        const QStringList named = catalog.namedPackages(resource.toStdString(), architecture.toStdString());
        if (named.isEmpty())
            return inv.fail(QStringLiteral("%1 is not in the catalogue for %2").arg(resource, architecture));
        for (const QString& p : named) {
            if (!packages.contains(p))
                packages.append(p);
        }
    }
    // A remote repository is copied first, so that nothing of the bundle is
    // written before the index and every archive were checked.
    std::unique_ptr<QTemporaryDir> copy;
    if (remote) {
        QString tempError;
        copy = TemporaryFolder::make(QStringLiteral("ovramodel-bundle"), &tempError);
        if (!copy)
            return inv.fail(tempError);
        // Fetches just the listed packages, so the list has to be complete before this call.
        const ovrarepo::RepositoryResult fetched = ovrarepo::RepositoryMaintenance::download(settings, packages, copy->path());
        if (!fetched.ok())
            return inv.fail(fetched.message);
        // From here on a remote repository is handled like a local one. The pointer copy is
        // declared outside this block because the folder must still exist while exportBundle reads
        // from it.
        repo = copy->path();
    }
    qint64 bytes = 0;
    const ovrarepo::RepositoryResult r = ovrarepo::RepositoryMaintenance::exportBundle(repo, packages, settings, out, &bytes);
    if (!r.ok())
        return inv.fail(r.message);
    if (inv.json()) {
        QJsonObject doc;
        // Absolute, so that the value does not depend on the reader's working folder; the text
        // form repeats FILE as it was typed.
        doc.insert(QStringLiteral("bundle"), QFileInfo(out).absoluteFilePath());
        doc.insert(QStringLiteral("architecture"), architecture);
        doc.insert(QStringLiteral("packages"), QJsonArray::fromStringList(packages));
        // Stored as a double, which is exact for whole numbers up to 2^53, about 9 million
        // gigabytes.
        doc.insert(QStringLiteral("sizeBytes"), static_cast<double>(bytes));
        Console::json(doc);
    } else {
        Console::out(QStringLiteral("wrote %1 (%2 packages, %3 bytes)\n").arg(out).arg(packages.size()).arg(bytes));
    }
    return ExitCode::Done;
}

// Failure has two levels. If r fails, the bundle was refused as a whole and the package list is
// not looked at. If r is good, each entry of installed still carries its own result, and one
// failed package makes the command fail while the others stay installed.
ExitCode BundleCommands::importBundle(const Invocation& inv)
{
    // at(0) relies on the command's row, which asks for exactly one positional argument.
    const QString file = inv.positional().at(0);
    const QString root = zpluginconfig::pluginRootPath();
    QVector<ovrarepo::RepositoryMaintenance::Imported> installed;
    QElapsedTimer clock;
    // Started before the store is set up, so the time in the journal covers the whole attempt.
    clock.start();
    const ovrarepo::RepositoryMaintenance store = ToolMaintenance::of(root);
    const ovrarepo::RepositoryResult r = store.importBundle(file, ovrarepo::hostRepositorySettings(), &installed);
    if (!r.ok()) {
        // Made once, so that the journal and the failure report carry the same outcome.
        const ovrarepo::Outcome outcome = ovrarepo::Outcome::of(r);
        // A bundle refused as a whole names no package; a root that never
        // held the store has no journal to tell it in.
        if (!root.isEmpty() && store.holdsStore())
            HistoryCommand::journal(root, QStringLiteral("import"), QString(), QString(), QString(), outcome, clock.elapsed());
        return inv.fail(r.message, outcome);
    }
    // Once false it stays false: results of installed, failed, installed give true, false, false.
    // An empty list leaves it true.
    bool ok = true;
    QJsonArray array;
    QString out;
    QStringList problems;
    for (const ovrarepo::RepositoryMaintenance::Imported& i : installed) {
        ok = ok && i.ok;
        QJsonObject o;
        o.insert(QStringLiteral("package"), i.package);
        o.insert(QStringLiteral("version"), i.version);
        o.insert(QStringLiteral("installed"), i.ok);
        // The key is present for each package and is null after success, so a reader can tell the
        // cases apart without testing whether the key exists.
        o.insert(QStringLiteral("error"), i.ok ? QJsonValue() : QJsonValue(i.error));
        array.append(o);
        if (i.ok)
            out += QStringLiteral("%1: installed %2\n").arg(i.package, i.version);
        else
            problems.append(QStringLiteral("%1: %2").arg(i.package, i.error));
    }
    if (inv.json()) {
        QJsonObject doc;
        doc.insert(QStringLiteral("pluginRoot"), root);
        doc.insert(QStringLiteral("packages"), array);
        doc.insert(QStringLiteral("ok"), ok);
        Console::json(doc);
    } else {
        Console::out(out);
    }
    // Runs in JSON mode too, where the failures are then told both in the error fields and here.
    for (const QString& p : problems)
        Console::error(inv.description().name, p);
    return ok ? ExitCode::Done : ExitCode::Failed;
}

// The option names output, arch and repo are the ones exportBundle asks for, so a rename has to be
// made in both places; force is not in its option list but comes with the ForceOption flag. The
// two numbers after the flags bound the positional arguments: 1 and -1 let export take one
// resource or more, 1 and 1 give import its single file.
QVector<ToolCommands::Command> BundleCommands::commands()
{
    // One row per command, as in HostCommands::commands().
    return {
        {QStringLiteral("host"), &BundleCommands::exportBundle,
         {QStringLiteral("bundle export"),
          QStringLiteral("one file with what an offline machine needs for some resources"),
          QStringLiteral("-o FILE RESOURCE..."),
          QStringLiteral(
              "Writes FILE, an offline bundle: the repository's signed index and signature, the configuration package "
              "and the packages the named resources need for the architecture (both the architecture's entry and the "
              "default entry, so either choice of an openvino resource works), read from the repository folder, or "
              "fetched from an http(s) repository as a load fetches (proxy, caBundle, token and mirrors of the "
              "settings) into a temporary folder. The index's signature and every archive's size and SHA-256 are "
              "checked before anything is written. 'ovramodel bundle import FILE' installs it on a machine without "
              "network."),
          {{QStringLiteral("RESOURCE"), QStringLiteral("A resource of the installed catalogue.")}},
          {QCommandLineOption(QStringList{QStringLiteral("o"), QStringLiteral("output")},
                              QStringLiteral("Write the bundle to FILE."), QStringLiteral("FILE")),
           QCommandLineOption(QStringLiteral("arch"),
                              QStringLiteral("The architecture KEY of the machine it is for (default: x86)."),
                              QStringLiteral("KEY")),
           QCommandLineOption(QStringLiteral("repo"),
                              QStringLiteral("The repository folder, or its file:// or http(s):// url "
                                             "(default: the settings' [repository] url)."),
                              QStringLiteral("REPO"))},
          CommandDescription::SettingsOption | CommandDescription::KeyFileOption | CommandDescription::ForceOption |
              CommandDescription::JsonOption,
          1,
          -1,
          QStringList{QStringLiteral("0  the bundle was written"),
                      QStringLiteral("1  a resource or package is unknown, the repository is damaged, or FILE "
                                     "cannot be written")},
          QStringList{QStringLiteral("OVRA_SETTINGS"), QStringLiteral("OVRA_CATALOG_KEY_FILE"),
                      QStringLiteral("XDG_DATA_HOME")},
          QStringList{QStringLiteral("ovramodel bundle export -o face.ovrabundle face-detect")}}},
        {QStringLiteral("host"), &BundleCommands::importBundle,
         {QStringLiteral("bundle import"),
          QStringLiteral("install the packages of an offline bundle, without network"),
          QStringLiteral("FILE"),
          QStringLiteral(
              "Checks the whole bundle first: every entry as its listing names it, the index's signature with the "
              "settings' [repository] publicKey and its serial, every archive's size and SHA-256. A bundle altered "
              "or cut short anywhere is refused and nothing is installed. Then each package is unpacked and "
              "installed atomically by the repository client, as for a download."),
          {{QStringLiteral("FILE"), QStringLiteral("A bundle made by 'ovramodel bundle export'.")}},
          {},
          CommandDescription::SettingsOption | CommandDescription::PluginRootUse | CommandDescription::JsonOption,
          1,
          1,
          QStringList{QStringLiteral("0  every package of the bundle is installed"),
                      QStringLiteral("1  the bundle was refused, or a package could not be installed")},
          QStringList{QStringLiteral("OVRA_SETTINGS"), QStringLiteral("XDG_DATA_HOME")},
          QStringList{QStringLiteral("ovramodel bundle import /media/usb/face.ovrabundle")}}},
    };
}
