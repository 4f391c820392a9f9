#include "HostCommands.h"

#include "ComponentHost.h"
#include "Console.h"
#include "Invocation.h"
#include "ProgressView.h"
#include "ScopedPackageSource.h"

#include "HostRepositorySource.h"

#include "catalog/ConfigPackage.h"
#include "catalog/ResourceCatalog.h"
#include "host/zpluginconfig.h"
#include "kit/IOvraLoadOutcome.h"
#include "ovraoleauto.h"

#include <QFileInfo>
#include <QJsonArray>

#include <memory>

namespace {

// Takes the length from the BSTR's own prefix, so embedded null characters survive, and reads a
// null BSTR as an empty string. The caller still owns the BSTR afterwards.
QString fromBstr(BSTR text) { return text ? QString::fromUtf16(text, static_cast<int>(SysStringLen(text))) : QString(); }

// Copies the array's strings out and frees it.
QStringList takeFolders(SAFEARRAY* array)
{
    // A null array gives an empty list, so a caller can pass on whatever the component left in its
    // out parameter.
    QStringList out;
    if (!array)
        return out;
    // The starting bounds 0 and -1 describe an empty range. SAFEARRAY bounds are inclusive: three
    // folders from lower bound 0 have upper bound 2, hence the <= in the loop.
    LONG lower = 0;
    LONG upper = -1;
    if (SUCCEEDED(SafeArrayGetLBound(array, 1, &lower)) && SUCCEEDED(SafeArrayGetUBound(array, 1, &upper))) {
        for (LONG i = lower; i <= upper; ++i) {
            BSTR element = nullptr;
            // SafeArrayGetElement hands out a fresh copy of a BSTR element, which has to be freed
            // here. The array's own strings go with SafeArrayDestroy below. An element that cannot
            // be read is left out of the list.
            if (SUCCEEDED(SafeArrayGetElement(array, &i, &element))) {
                out.append(fromBstr(element));
                SysFreeString(element);
            }
        }
    }
    SafeArrayDestroy(array);
    return out;
}

// HRESULT is signed and failures are negative, so it is made unsigned before formatting. Padding
// to eight digits keeps the usual look: E_INVALIDARG prints as 0x80070057 and a plain 1 as
// 0x00000001.
QString hresultText(HRESULT hr) { return QStringLiteral("0x%1").arg(static_cast<quint32>(hr), 8, 16, QLatin1Char('0')); }

// Lets the JSON answers keep a key present with null where there is no text, so a reader need not
// tell an empty string from a missing value.
QJsonValue nullOr(const QString& text) { return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text); }

// The last outcome of each answer's resource, asked as a host would: through
// the manager's second interface, its message a BSTR freed here.
void askOutcomes(IOvraResourceManager* manager, QVector<HostCommands::LoadAnswer>* answers)
{
    void* p = nullptr;
    if (manager == nullptr || manager->QueryInterface(IID_IOvraLoadOutcome, &p) != S_OK || p == nullptr)
        return;
    auto* reasons = static_cast<IOvraLoadOutcome*>(p);
    for (HostCommands::LoadAnswer& a : *answers) {
        int32_t category = 0;
        int32_t code = 0;
        BSTR message = nullptr;
        const QByteArray name = a.name.toUtf8();
        if (reasons->GetLastOutcome(name.constData(), &category, &code, &message) != S_OK)
            continue;
        a.hasOutcome = true;
        a.category = category;
        a.code = code;
        a.outcomeMessage = QString::fromUtf16(reinterpret_cast<const char16_t*>(message), static_cast<int>(SysStringLen(message)));
        SysFreeString(message);
    }
    reasons->Release();
}

// Shared by both command rows so that they accept the same option. The help text spells out the
// default as a literal, while defaultArchitecture() asks the catalogue class: a change of default
// has to be made in both places.
QCommandLineOption archOption()
{
    return QCommandLineOption(QStringLiteral("arch"),
                              QStringLiteral("Read the catalogue for architecture KEY (default: the component's, x86)."),
                              QStringLiteral("KEY"));
}

// Opens the component and selects the architecture; false after printing why.
bool openComponent(const Invocation& inv, ComponentHost& host, QString* architecture)
{
    // Callers return Failed straight away on false, with nothing more to print. On true the host
    // is open and `architecture` holds the key that the answers are labelled with and that
    // CatalogInspector later reads the catalogue for.
    QString error;
    if (!host.open(ComponentHost::libraryPath(inv.value(QStringLiteral("library"))), &error)) {
        (void)inv.fail(error);
        return false;
    }
    *architecture = HostCommands::defaultArchitecture();
    // Without --arch the component is left at its own setting and just the label is filled in.
    // With it, the component and the later explanations must use the same key, or a reason could
    // be given for another architecture than the one asked.
    if (inv.isSet(QStringLiteral("arch"))) {
        *architecture = inv.value(QStringLiteral("arch"));
        // False when the catalogue cannot be read; the answers say why.
        (void)host.manager()->SetArchitecture(architecture->toUtf8().constData());
    }
    // A refused architecture does not stop the command: each resource is still asked for, and its
    // explanation carries the cause to the user.
    return true;
}

} // namespace

// Reads the key from a newly constructed ResourceCatalog, so an architecture chosen on an open
// component does not change this result.
QString HostCommands::defaultArchitecture() { return QString::fromStdString(ResourceCatalog().architectureKey()); }

QVector<ToolCommands::Command> HostCommands::commands()
{
    // One row per command: its group, its handler and its description, whose
    // fields come in CommandDescription's order (name, summary, synopsis,
    // description, arguments, options, shared options, least and most
    // positional arguments, exit status, environment, examples).
    return {
        {QStringLiteral("host"), &HostCommands::paths,
         {QStringLiteral("paths"),
          QStringLiteral("show where an installed resource's packages and run configuration are"),
          QStringLiteral("NAME..."),
          QStringLiteral(
              "Asks the component (GetResourcePaths) for each resource's package folders and run-configuration file. "
              "Nothing is fetched: a resource is available only when the catalogue names it for the architecture and "
              "all its packages and its run configuration are installed.\n\n"
              "When a resource is not available, the reason is found by reading the catalogue the same way the "
              "component does: the configuration package missing, no or a bad key file, a catalogue that does not "
              "decrypt or parse, a resource the catalogue does not hold for the architecture (and which rule skipped "
              "it), packages not installed, or the run-configuration file missing."),
          {{QStringLiteral("NAME"), QStringLiteral("A resource name from the catalogue.")}},
          {archOption()},
          CommandDescription::SettingsOption | CommandDescription::PluginRootUse | CommandDescription::KeyFileOption | CommandDescription::LibraryOption |
          CommandDescription::JsonOption,
          1,
          -1,
          QStringList{QStringLiteral("0  every resource is available"),
                      QStringLiteral("1  a resource is not available, or the component could not be loaded")},
          QStringList{QStringLiteral("OVRA_SETTINGS"), QStringLiteral("OVRA_CATALOG_KEY_FILE"),
                      QStringLiteral("OVRA_LIBRARY")},
          QStringList{QStringLiteral("ovramodel paths face-detect"),
                      QStringLiteral("ovramodel paths --arch arm64 --json face-detect ocr"),
                      QStringLiteral("ovramodel paths --settings ./plugins.ini --key-file ./catalog.key face-detect")}}},
        {QStringLiteral("host"), &HostCommands::load,
         {QStringLiteral("load"),
          QStringLiteral("fetch resources through the component and show their folders"),
          QStringLiteral("NAME..."),
          QStringLiteral(
              "Asks the component (LoadResource) to make each resource available and waits for every answer. The "
              "component fetches a resource's packages one after another from the package repository that the host "
              "settings name (group [repository]); when the configuration package itself is missing, it is fetched "
              "first. Each answer is printed: the resource, whether it succeeded, and its package folders; a failure "
              "says which package could not be had, and why.\n\n"
              "While packages are fetched, progress goes to standard error: a bar per package with bytes, rate and "
              "time left when standard error is a terminal; plain lines when it is a file or a pipe, or $TERM is "
              "dumb; nothing with --quiet or --json. The answers go to standard output."),
          {{QStringLiteral("NAME"), QStringLiteral("A resource name from the catalogue.")}},
          {archOption(),
           QCommandLineOption(QStringLiteral("mode"),
                              QStringLiteral("download (default): fetch what is missing or out of date; "
                                             "installed-only: use installed packages only."),
                              QStringLiteral("MODE"), QStringLiteral("download")),
           QCommandLineOption(QStringLiteral("from-worker-thread"),
                              QStringLiteral("Make the requests from a worker thread that runs its own event "
                                             "loop, as a host's background thread would.")),
           QCommandLineOption(QStringLiteral("timeout"),
                              QStringLiteral("Give up waiting for answers after SECONDS (default 600)."),
                              QStringLiteral("SECONDS"), QStringLiteral("600"))},
          CommandDescription::SettingsOption | CommandDescription::PluginRootUse | CommandDescription::KeyFileOption | CommandDescription::LibraryOption |
          CommandDescription::ForceOption | CommandDescription::JsonOption,
          1,
          -1,
          QStringList{QStringLiteral("0  every resource was loaded"),
                      QStringLiteral("1  a resource failed or was not answered in time, or the component could not "
                                     "be loaded")},
          QStringList{QStringLiteral("OVRA_SETTINGS"), QStringLiteral("OVRA_CATALOG_KEY_FILE"),
                      QStringLiteral("OVRA_LIBRARY")},
          QStringList{QStringLiteral("ovramodel load face-detect ocr"),
                      QStringLiteral("ovramodel load --mode installed-only face-detect"),
                      QStringLiteral("ovramodel load --from-worker-thread --timeout 60 --json face-detect")}}},
    };
}

// Puts the question to the component first and reads the catalogue only after a no, so an
// available resource costs no second reading. The manager must already be set to `architecture`,
// since that key is used here for the explanation alone.
HostCommands::PathsAnswer HostCommands::queryPaths(IOvraResourceManager* manager, const QString& name,
                                                   const QString& architecture)
{
    PathsAnswer a;
    a.name = name;
    SAFEARRAY* folders = nullptr;
    BSTR runConfig = nullptr;
    a.available = manager->GetResourcePaths(name.toUtf8().constData(), &folders, &runConfig);
    // On a yes the two out parameters belong to this method: takeFolders() destroys the array, and
    // the run-configuration string is freed once it has been copied.
    if (a.available) {
        a.folders = takeFolders(folders);
        a.runConfig = fromBstr(runConfig);
        SysFreeString(runConfig);
        return a;
    }
    // The inspector is made after the component's answer and for this one name, so it sees the
    // disk as it is now, which may differ from what the component saw.
    CatalogInspector inspector(architecture.toStdString());
    a.reason = inspector.explainPaths(name.toStdString());
    // The inspector may find nothing wrong although the component said no. Its code is then
    // replaced, so that an answer with `available` false does not carry the reason code
    // "available".
    if (a.reason.code == QLatin1String("available")) {
        a.reason.code = QStringLiteral("unexplained");
        a.reason.message = QStringLiteral("the component answered no, yet the catalogue, packages and run "
                                          "configuration look complete now (did they change meanwhile?)");
    }
    return a;
}

// Every resource object has the same five keys whatever the outcome, so a script can read them
// without testing for presence. For an unavailable resource the folders are an empty array and the
// run configuration is null.
QJsonObject HostCommands::pathsJson(const QString& architecture, const QVector<PathsAnswer>& answers)
{
    QJsonArray resources;
    for (const PathsAnswer& a : answers) {
        QJsonObject r;
        r.insert(QStringLiteral("resource"), a.name);
        r.insert(QStringLiteral("available"), a.available);
        r.insert(QStringLiteral("folders"), QJsonArray::fromStringList(a.folders));
        r.insert(QStringLiteral("runConfig"), nullOr(a.runConfig));
        // `reason` is null for an available resource and an object otherwise. Its `packages` list
        // is what the inspector attached to the explanation and may be empty.
        if (a.available) {
            r.insert(QStringLiteral("reason"), QJsonValue(QJsonValue::Null));
        } else {
            QJsonObject reason;
            reason.insert(QStringLiteral("code"), a.reason.code);
            reason.insert(QStringLiteral("message"), a.reason.message);
            reason.insert(QStringLiteral("packages"), QJsonArray::fromStringList(a.reason.packages));
            r.insert(QStringLiteral("reason"), reason);
        }
        resources.append(r);
    }
    QJsonObject doc;
    doc.insert(QStringLiteral("architecture"), architecture);
    doc.insert(QStringLiteral("resources"), resources);
    return doc;
}

// Gives one headline per resource, with indented detail lines for the available ones. The branch
// for unavailable resources serves callers that pass mixed answers; paths() passes the available
// ones and reports the others on standard error.
QString HostCommands::pathsText(const QString& architecture, const QVector<PathsAnswer>& answers)
{
    QString out;
    for (const PathsAnswer& a : answers) {
        if (!a.available) {
            // The arg() overload with several strings replaces all markers in one pass. Chained
            // calls would go wrong if a name or message itself contained something like %2.
            out += QStringLiteral("%1 (%2): not available: %3\n").arg(a.name, architecture, a.reason.message);
            continue;
        }
        out += QStringLiteral("%1 (%2): available\n").arg(a.name, architecture);
        out += QStringLiteral("  run configuration: %1\n").arg(a.runConfig);
        for (const QString& f : a.folders)
            out += QStringLiteral("  package folder:    %1\n").arg(f);
    }
    return out;
}

// Returns Done only when every named resource is available. One missing resource does not hide the
// others: all names are asked and reported before the exit status is chosen.
ExitCode HostCommands::paths(const Invocation& inv)
{
    ComponentHost host;
    QString architecture;
    if (!openComponent(inv, host, &architecture))
        return ExitCode::Failed;
    QVector<PathsAnswer> answers;
    bool all = true;
    // The query stands on its own line before the && so that it runs for each name; inside the &&
    // it would be skipped after the first failure.
    for (const QString& name : inv.positional()) {
        answers.append(queryPaths(host.manager(), name, architecture));
        all = all && answers.last().available;
    }
    // The answers are the data; why a resource is not available is also said
    // on standard error, so that a failing run never leaves it empty.
    QVector<PathsAnswer> available;
    for (const PathsAnswer& a : answers) {
        if (a.available)
            available.append(a);
    }
    // JSON gets the complete list, because a script needs the failures in the data too. Text
    // output gets the available ones, and the loop below names the rest on standard error in both
    // modes.
    if (inv.json())
        Console::json(pathsJson(architecture, answers));
    else
        Console::out(pathsText(architecture, available));
    for (const PathsAnswer& a : answers) {
        if (!a.available)
            Console::error(inv.description().name,
                           QStringLiteral("%1 (%2): not available: %3").arg(a.name, architecture, a.reason.message));
    }
    return all ? ExitCode::Done : ExitCode::Failed;
}

// Turns each session answer into one LoadAnswer in the same order, with `error` filled for each
// failure. The causes are tried from the outermost inwards: no answer, request refused, catalogue
// unreadable, resource not in it, a package that failed. `source` has to be the one the session's
// fetches went through, since the package errors are looked up there.
QVector<HostCommands::LoadAnswer> HostCommands::explainLoad(const LoadSession& session, const ProgressSource& source,
                                                            const QString& architecture, bool installedOnly,
                                                            int timeoutSeconds)
{
    QVector<LoadAnswer> out;
    std::unique_ptr<CatalogInspector> inspector; // read once, after the loads, when needed
    for (const LoadSession::Answer& a : session.answers()) {
        LoadAnswer r;
        r.name = a.name;
        // An unanswered request counts as failed whatever its success field holds.
        r.success = a.answered && a.success;
        r.folders = a.folders;
        if (r.success) {
            out.append(r);
            continue;
        }
        if (!a.answered) {
            // The time-out and the refusal are explained without the catalogue, because the
            // component has given no verdict on the resource in either case.
            r.error = QStringLiteral("no answer within %1 s").arg(timeoutSeconds);
        } else if (FAILED(a.requestResult)) {
            r.error = QStringLiteral("the component refused the request (%1)").arg(hresultText(a.requestResult));
        } else {
            // One inspector serves all the failed answers of the session. It is made at the first
            // failure that needs it, so a run in which everything loads does not read the
            // catalogue again.
            if (!inspector)
                inspector = std::make_unique<CatalogInspector>(architecture.toStdString());
            ResourceEntry entry;
            const QString configError = source.lastError(QString::fromLatin1(kConfigPackageName));
            // A failed fetch of the configuration package explains an unreadable catalogue better
            // than the inspector can, so its error comes first. When the catalogue reads well, an
            // older copy may be in use, and the fetch error is not held against this resource.
            if (inspector->state() != CatalogInspector::State::Ok) {
                r.error = !configError.isEmpty()
                              ? QStringLiteral("the configuration package could not be fetched: ") + configError
                              : inspector->problem();
            } else if (!inspector->findEntry(a.name.toStdString(), &entry)) {
                // The catalogue is readable but yields no entry for this name, so the inspector is
                // asked which rule left it out.
                r.error = inspector->explainPaths(a.name.toStdString()).message;
            } else {
                // The first package with a cause settles the message. With packages a, b and c,
                // where a has no error and b and c both failed, the text names b alone.
                for (const std::string& p : entry.packages) {
                    const QString package = QString::fromStdString(p);
                    const QString why = source.lastError(package);
                    if (!why.isEmpty()) {
                        r.error = QStringLiteral("package %1: %2").arg(package, why);
                        break;
                    }
                    // Checked on disk because a package that is missing in this mode need not have
                    // left a fetch error behind. With an empty file name the path is that of the
                    // package's own folder.
                    if (installedOnly && !QFileInfo(zpluginconfig::getPluginResourcePath(package, QString())).isDir()) {
                        r.error = QStringLiteral("package %1 is not installed (installed-only mode)").arg(package);
                        break;
                    }
                }
                // Keeps the promise that a failure has a text. Left empty, it would come out as
                // null in JSON and as a bare "failed:" in the error line.
                if (r.error.isEmpty())
                    r.error = QStringLiteral("the component reported failure");
            }
        }
        out.append(r);
    }
    return out;
}

QJsonObject HostCommands::loadJson(const QString& architecture, const QString& mode, bool fromWorker,
                                   const QVector<LoadAnswer>& answers, const ProgressSource& source)
{
    QJsonArray resources;
    for (const LoadAnswer& a : answers) {
        QJsonObject r;
        r.insert(QStringLiteral("resource"), a.name);
        r.insert(QStringLiteral("success"), a.success);
        r.insert(QStringLiteral("folders"), QJsonArray::fromStringList(a.folders));
        r.insert(QStringLiteral("error"), nullOr(a.error));
        QJsonValue outcome;
        if (a.hasOutcome) {
            QJsonObject o;
            o.insert(QStringLiteral("category"), ovrarepo::Outcome::nameOf(static_cast<ovrarepo::OutcomeCategory>(a.category)));
            o.insert(QStringLiteral("categoryNumber"), a.category);
            o.insert(QStringLiteral("code"), a.code);
            o.insert(QStringLiteral("message"), nullOr(a.outcomeMessage));
            outcome = o;
        }
        r.insert(QStringLiteral("outcome"), outcome);
        resources.append(r);
    }
    QJsonArray fetches;
    for (const ProgressSource::Fetch& f : source.fetches()) {
        QJsonObject o;
        o.insert(QStringLiteral("package"), f.package);
        o.insert(QStringLiteral("finished"), f.done);
        o.insert(QStringLiteral("ok"), f.done && f.ok);
        o.insert(QStringLiteral("error"), nullOr(f.error));
        o.insert(QStringLiteral("warning"), nullOr(f.warning));
        o.insert(QStringLiteral("category"), f.hasOutcome ? QJsonValue(ovrarepo::Outcome::nameOf(f.outcome.category)) : QJsonValue());
        o.insert(QStringLiteral("categoryNumber"), f.hasOutcome ? QJsonValue(static_cast<int>(f.outcome.category)) : QJsonValue());
        o.insert(QStringLiteral("code"), f.hasOutcome ? QJsonValue(f.outcome.code) : QJsonValue());
        o.insert(QStringLiteral("fetchedBytes"), f.hasOutcome ? QJsonValue(static_cast<double>(f.bytesFetched)) : QJsonValue());
        o.insert(QStringLiteral("reusedBytes"), f.hasOutcome ? QJsonValue(static_cast<double>(f.bytesReused)) : QJsonValue());
        o.insert(QStringLiteral("wasInstalled"), f.wasInstalled);
        o.insert(QStringLiteral("receivedBytes"), static_cast<double>(f.received));
        o.insert(QStringLiteral("verifiedBytes"), f.verified >= 0 ? QJsonValue(static_cast<double>(f.verified)) : QJsonValue());
        o.insert(QStringLiteral("totalBytes"), f.total >= 0 ? QJsonValue(static_cast<double>(f.total)) : QJsonValue());
        o.insert(QStringLiteral("milliseconds"), static_cast<double>(f.milliseconds));
        fetches.append(o);
    }
    QJsonObject doc;
    doc.insert(QStringLiteral("architecture"), architecture);
    doc.insert(QStringLiteral("mode"), mode);
    doc.insert(QStringLiteral("thread"), fromWorker ? QStringLiteral("worker") : QStringLiteral("main"));
    doc.insert(QStringLiteral("resources"), resources);
    doc.insert(QStringLiteral("fetches"), fetches);
    return doc;
}

// Has the same split as pathsText(): the failure line is for callers that pass every answer, while
// load() passes the loaded ones and sends failures to standard error.
QString HostCommands::loadText(const QVector<LoadAnswer>& answers)
{
    QString out;
    for (const LoadAnswer& a : answers) {
        if (!a.success) {
            out += QStringLiteral("%1: failed: %2\n").arg(a.name, a.error);
            continue;
        }
        out += QStringLiteral("%1: loaded\n").arg(a.name);
        for (const QString& f : a.folders)
            out += QStringLiteral("  %1\n").arg(f);
    }
    return out;
}

ExitCode HostCommands::load(const Invocation& inv)
{
    const QString mode = inv.value(QStringLiteral("mode"));
    if (mode != QLatin1String("download") && mode != QLatin1String("installed-only"))
        return inv.usageError(QStringLiteral("--mode must be download or installed-only, not '%1'").arg(mode));
    bool numeric = false;
    const int timeoutSeconds = inv.value(QStringLiteral("timeout")).toInt(&numeric);
    if (!numeric || timeoutSeconds < 1 || timeoutSeconds > 7 * 24 * 3600)
        return inv.usageError(QStringLiteral("--timeout must be a whole number of seconds from 1 to 604800"));
    const bool installedOnly = mode == QLatin1String("installed-only");
    const bool fromWorker = inv.isSet(QStringLiteral("from-worker-thread"));
    if (inv.isSet(QStringLiteral("force")))
        ovrarepo::ignoreDownloadConditionsInThisProcess();

    ComponentHost host;
    QString architecture;
    if (!openComponent(inv, host, &architecture))
        return ExitCode::Failed;
    host.manager()->SetLoadMode(installedOnly ? OvraModelLoadInstalledOnly : OvraModelLoadDownloadAllowed);

    // The host owns the package source: wrap the process's own to see progress.
    auto view = std::make_shared<ProgressView>(ProgressView::styleFor(inv.json()));
    ProgressSource source(zpluginconfig::packageSource(), view);
    QVector<LoadAnswer> answers;
    bool answeredInTime = false;
    {
        const ScopedPackageSource installed(&source);
        LoadSession session(host.manager(), fromWorker);
        answeredInTime = session.run(inv.positional(), timeoutSeconds * 1000);
        view->close();
        answers = explainLoad(session, source, architecture, installedOnly, timeoutSeconds);
    }
    askOutcomes(host.manager(), &answers);

    bool all = true;
    QVector<LoadAnswer> loaded;
    for (const LoadAnswer& a : answers) {
        all = all && a.success;
        if (a.success)
            loaded.append(a);
    }
    if (inv.json())
        Console::json(loadJson(architecture, mode, fromWorker, answers, source));
    else
        Console::out(loadText(loaded));
    for (const LoadAnswer& a : answers) {
        if (!a.success)
            Console::error(inv.description().name, QStringLiteral("%1: failed: %2").arg(a.name, a.error));
    }
    // Requests still open hold fetches in flight: leave them running.
    if (!answeredInTime)
        Console::exitNow(exitStatus(ExitCode::Failed));
    return all ? ExitCode::Done : ExitCode::Failed;
}
