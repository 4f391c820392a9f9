/*
 * Runs one load of two resources from start to finish against a deployment built in a temporary
 * folder, and reports each stage as text or as one JSON document. The order is fixed: build the
 * sample, point the process's environment at it, reload the host settings, and only then open the
 * component. The same resource names are asked for before the load, loaded, and asked for again,
 * so the answers can be compared. The load runs in an inner block that limits how long the wrapped
 * package source is installed. The folder is removed before the final report, so the report can
 * say whether that worked.
 */
#include "DemoCommand.h"

#include "ComponentHost.h"
#include "Console.h"
#include "HostCommands.h"
#include "Invocation.h"
#include "LoadSession.h"
#include "ProgressSource.h"
#include "ProgressView.h"
#include "SampleRepository.h"
#include "ScopedPackageSource.h"
#include "TemporaryFolder.h"
#include "ToolMaintenance.h"

#include "host/zpluginconfig.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace {

// The limit for the whole load, not for each resource. It is kept in seconds for explainLoad and
// multiplied for LoadSession::run, which gets 120 * 1000 = 120000 ms.
constexpr int kLoadTimeoutSeconds = 120;

// The leading newline sets a step apart from the output before it: heading(3, "Paths after
// loading") gives a blank line and then "3. Paths after loading".
QString heading(int step, const QString& title) { return QStringLiteral("\n%1. %2\n").arg(step).arg(title); }

} // namespace

// The option names here must match the strings run() looks up: "keep" is declared in this row,
// while the library and JSON options come from the shared flags. The two zeros mean that the
// command takes no positional arguments.
QVector<ToolCommands::Command> DemoCommand::commands()
{
    // One row per command: its group, its handler and its description, whose
    // fields come in CommandDescription's order (name, summary, synopsis,
    // description, arguments, options, shared options, least and most
    // positional arguments, exit status, environment, examples).
    return {
        {QStringLiteral("demo"), &DemoCommand::run,
         {QStringLiteral("demo"),
          QStringLiteral("run a host against a freshly built, signed sample repository"),
          {},
          QStringLiteral(
              "Shows the component at work with nothing set up beforehand. In a temporary folder it builds a sample "
              "deployment: a new catalogue key file and repository signing key, a configuration package whose "
              "encrypted catalogue holds resources for the tnn, ncnn and openvino engines on x86 and arm64 (the "
              "openvino one with a \"default\" entry), small model packages, and a signed file:// repository with all "
              "of them. It points this process's host settings at it (an empty plug-in root and the repository with "
              "its public key), loads the component, and then:\n\n"
              "  1. asks for the paths of two resources (not installed yet),\n"
              "  2. loads both with progress (the configuration package, then theirs),\n"
              "  3. asks for their paths again,\n"
              "  4. lists the installed packages,\n\n"
              "and removes the temporary folder. --settings and --key-file are not taken: the demo makes its own."),
          {},
          {QCommandLineOption(QStringLiteral("keep"),
                              QStringLiteral("Keep the temporary folder and print where it is."))},
          CommandDescription::LibraryOption | CommandDescription::JsonOption,
          0,
          0,
          QStringList{QStringLiteral("0  both resources were loaded and their paths are available"),
                      QStringLiteral("1  a step failed (the output says which)")},
          QStringList{QStringLiteral("OVRA_LIBRARY"), QStringLiteral("TMPDIR")},
          QStringList{QStringLiteral("ovramodel demo"), QStringLiteral("ovramodel demo --keep"),
                      QStringLiteral("ovramodel demo --json")}}},
    };
}

// Does the same work with and without --json; only the reporting differs. A failure before the
// load returns at once through inv.fail, while a failed load still goes on to the later steps, so
// that the output shows how far it got.
ExitCode DemoCommand::run(const Invocation& inv)
{
    const bool json = inv.json();
    const bool keep = inv.isSet(QStringLiteral("keep"));
    QString tempError;
    const std::unique_ptr<QTemporaryDir> made = TemporaryFolder::make(QStringLiteral("ovramodel-demo"), &tempError);
    if (!made)
        return inv.fail(tempError);
    QTemporaryDir& temporary = *made;
    // Covers the early returns below: the destructor removes the folder when a step fails, unless
    // --keep was given. The normal path removes it explicitly further down.
    temporary.setAutoRemove(!keep);

    SampleRepository sample(temporary.path());
    QString error;
    if (!sample.build(&error))
        return inv.fail(QStringLiteral("cannot build the sample deployment: ") + error);

    // This process's host settings and key file from now on.
    qputenv("OVRA_SETTINGS", QFile::encodeName(sample.settingsFile()));
    qputenv("OVRA_CATALOG_KEY_FILE", QFile::encodeName(sample.keyFile()));
    // Has to follow both qputenv calls and come before the component is opened and packageSource()
    // is asked for, so that they work from the sample's settings and not from those the process
    // started with.
    zpluginconfig::reloadSettings();

    // Declared after the temporary folder's owner, so on a return the host is destroyed first,
    // while its owner still exists.
    ComponentHost host;
    if (!host.open(ComponentHost::libraryPath(inv.value(QStringLiteral("library"))), &error))
        return inv.fail(error);
    IOvraResourceManager* manager = host.manager();
    const QString architecture = HostCommands::defaultArchitecture();
    const QStringList names = SampleRepository::demoResources();

    // Text is written only without --json, here and in the steps below, so that standard output
    // can hold the single document written at the end.
    if (!json) {
        // Each arg() call fills the lowest markers still open: the first takes %1 and %2, the
        // serial %3, the package count %4, and the last call %5 to %9. Moving a line of the text
        // means renumbering or reordering the calls.
        Console::out(QStringLiteral(
                         "ovramodel demo: a host fetching model resources from a signed sample repository\n\n"
                         "Sample deployment in %1\n"
                         "  repository:    %2 (serial %3, %4 packages, Ed25519-signed index)\n"
                         "  catalogue:     %5\n"
                         "  plug-in root:  %6 (empty)\n"
                         "  settings:      %7\n"
                         "  catalogue key: %8\n"
                         "  component:     %9\n")
                         .arg(sample.folder(), QUrl::fromLocalFile(sample.repository()).toString())
                         .arg(sample.serial())
                         .arg(sample.packages().size())
                         .arg(SampleRepository::catalogSummary(), sample.pluginRoot(), sample.settingsFile(),
                              sample.keyFile(), host.path()));
        Console::out(heading(1, QStringLiteral("Paths before loading")));
    }
    // Has to be asked before the load, since these answers are the "not installed yet" half of the
    // comparison.
    QVector<HostCommands::PathsAnswer> before;
    for (const QString& name : names)
        before.append(HostCommands::queryPaths(manager, name, architecture));
    if (!json)
        Console::out(HostCommands::pathsText(architecture, before));

    if (!json) {
        Console::out(heading(2, QStringLiteral("Loading %1 (the configuration package first, then the packages)")
                                    .arg(names.join(QStringLiteral(" and ")))));
        // The heading goes to standard output and progress to standard error. Without the flush,
        // buffered text could appear after the progress it introduces.
        Console::flush();
    }
    auto view = std::make_shared<ProgressView>(ProgressView::styleFor(json));
    // Wraps the package source that the reloaded settings give. It is declared outside the block
    // because loadJson still reads from it after the load.
    ProgressSource source(zpluginconfig::packageSource(), view);
    QVector<HostCommands::LoadAnswer> loaded;
    bool answeredInTime = false;
    {
        // Declared before the session, so the session is destroyed first and never outlives the
        // installed source.
        const ScopedPackageSource installed(&source);
        LoadSession session(manager, false);
        answeredInTime = session.run(names, kLoadTimeoutSeconds * 1000);
        // Ends the progress display before any result is printed, so that the two don't mix on a
        // terminal.
        view->close();
        // Called inside the block because it needs the live session. The answers are kept in
        // `loaded`, which outlives it.
        loaded = HostCommands::explainLoad(session, source, architecture, false, kLoadTimeoutSeconds);
    }
    if (!json)
        Console::out(QStringLiteral("\n") + HostCommands::loadText(loaded));

    QVector<HostCommands::PathsAnswer> after;
    for (const QString& name : names)
        after.append(HostCommands::queryPaths(manager, name, architecture));

    const ovrarepo::RepositoryMaintenance store = ToolMaintenance::of(sample.pluginRoot());
    const QVector<ovrarepo::RepositoryMaintenance::Package> installed = store.list();
    if (!json) {
        Console::out(heading(3, QStringLiteral("Paths after loading")));
        Console::out(HostCommands::pathsText(architecture, after));
        Console::out(heading(4, QStringLiteral("Installed packages")));
        // leftJustified pads but does not cut: a name longer than 26 characters is shown whole and
        // pushes its row's other columns to the right.
        for (const ovrarepo::RepositoryMaintenance::Package& p : installed)
            Console::out(QStringLiteral("  %1  %2  %3\n")
                             .arg(p.name.leftJustified(26), p.record.version.leftJustified(10),
                                  ProgressView::bytesText(p.bytes)));
    }

    // The sample goes now unless kept; the repository source built from its
    // settings goes first.
    bool removed = false;
    // Removed here rather than by the destructor because remove() returns whether it worked, and
    // because the exit taken after a timeout runs no destructors.
    if (!keep) {
        zpluginconfig::reloadSettings();
        removed = temporary.remove();
    }

    // Success needs both halves: a resource that loaded but whose path is still not available
    // fails the demo. Trouble removing the folder is reported but does not count.
    bool ok = true;
    for (const HostCommands::LoadAnswer& a : loaded)
        ok = ok && a.success;
    for (const HostCommands::PathsAnswer& a : after)
        ok = ok && a.available;

    if (json) {
        QJsonArray packages;
        for (const ovrarepo::RepositoryMaintenance::Package& p : installed) {
            QJsonObject o;
            o.insert(QStringLiteral("package"), p.name);
            // A package without a record gets a null version, so a reader can tell it from one
            // whose version is an empty string.
            o.insert(QStringLiteral("version"), p.record.present ? QJsonValue(p.record.version) : QJsonValue());
            // JSON numbers are doubles here, which hold whole numbers exactly up to 2^53, far
            // above the size of a sample package.
            o.insert(QStringLiteral("sizeBytes"), static_cast<double>(p.bytes));
            packages.append(o);
        }
        QJsonObject repository;
        repository.insert(QStringLiteral("url"), QUrl::fromLocalFile(sample.repository()).toString());
        repository.insert(QStringLiteral("serial"), static_cast<double>(sample.serial()));
        repository.insert(QStringLiteral("packages"), QJsonArray::fromStringList(sample.packages()));
        QJsonObject doc;
        doc.insert(QStringLiteral("ok"), ok);
        // Null unless --keep was given, so a reader is not handed the path of a folder the demo
        // has set out to remove.
        doc.insert(QStringLiteral("workFolder"), keep ? QJsonValue(sample.folder()) : QJsonValue());
        doc.insert(QStringLiteral("repository"), repository);
        doc.insert(QStringLiteral("before"), HostCommands::pathsJson(architecture, before));
        doc.insert(QStringLiteral("load"), HostCommands::loadJson(architecture, QStringLiteral("download"), false, loaded, source));
        doc.insert(QStringLiteral("after"), HostCommands::pathsJson(architecture, after));
        doc.insert(QStringLiteral("installed"), packages);
        Console::json(doc);
    } else if (keep) {
        // %2 stands twice in the text and both places get the settings file. The first resource
        // name completes the example command.
        Console::out(QStringLiteral("\nKept the sample deployment in %1. To look at it again:\n"
                                    "  ovramodel list --settings %2\n"
                                    "  ovramodel paths --settings %2 --key-file %3 %4\n")
                         .arg(sample.folder(), sample.settingsFile(), sample.keyFile(), names.constFirst()));
    } else if (removed) {
        Console::out(QStringLiteral("\nRemoved %1.\n").arg(sample.folder()));
    }
    // Goes to standard error, so the JSON document stays intact, and leaves the exit status as the
    // load decided it.
    if (!keep && !removed)
        Console::error(inv.description().name, QStringLiteral("could not remove all of %1").arg(sample.folder()));
    if (!ok)
        Console::error(inv.description().name, QStringLiteral("the demo did not complete: see the steps above"));
    // Requests still open hold fetches in flight: leave them running.
    if (!answeredInTime)
        Console::exitNow(exitStatus(ExitCode::Failed));
    // Reached only when every request was answered in time; after a timeout the process has
    // already ended with Failed, whatever `ok` says.
    return ok ? ExitCode::Done : ExitCode::Failed;
}
