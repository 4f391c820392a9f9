// The host-side commands that drive the component: "paths" (GetResourcePaths,
// with the reason when a resource is not available) and "load" (LoadResource
// with progress). The demo reuses their queries and printing.
//
// Thread contract: main thread (the application thread).
#pragma once

#include "CatalogInspector.h"
#include "CommandDescription.h"
#include "ExitCode.h"
#include "ToolCommands.h"
#include "kit/IOvraResourceManager.h"
#include "LoadSession.h"
#include "ProgressSource.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

class Invocation;

class HostCommands {
public:
    // One GetResourcePaths answer, with the reason when it is false.
    struct PathsAnswer {
        QString name;
        bool available = false;
        QStringList folders;
        QString runConfig;
        CatalogInspector::Explanation reason;
    };
    // One LoadResource answer, with the reason when it failed.
    struct LoadAnswer {
        QString name;
        bool success = false;
        QStringList folders;
        QString error;
        // What the component's reasons interface (IOvraLoadOutcome) says of
        // it; hasOutcome false when it knows nothing (or is not there).
        bool hasOutcome = false;
        int category = 0;
        int code = 0;
        QString outcomeMessage;
    };

    // The rows of the tool's command table.
    static QVector<ToolCommands::Command> commands();
    static ExitCode paths(const Invocation& invocation);
    static ExitCode load(const Invocation& invocation);

    // The architecture the component uses when none is chosen.
    static QString defaultArchitecture();

    static PathsAnswer queryPaths(IOvraResourceManager* manager, const QString& name, const QString& architecture);
    static QJsonObject pathsJson(const QString& architecture, const QVector<PathsAnswer>& answers);
    static QString pathsText(const QString& architecture, const QVector<PathsAnswer>& answers);

    // Explains the failed answers of a finished session.
    static QVector<LoadAnswer> explainLoad(const LoadSession& session, const ProgressSource& source,
                                           const QString& architecture, bool installedOnly, int timeoutSeconds);
    static QJsonObject loadJson(const QString& architecture, const QString& mode, bool fromWorker,
                                const QVector<LoadAnswer>& answers, const ProgressSource& source);
    static QString loadText(const QVector<LoadAnswer>& answers);
};
