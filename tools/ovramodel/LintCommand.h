// "catalog lint": what the component will make of a catalogue document, per
// resource and architecture, as the component's own loader decides it
// (ResourceCatalog::Explain), and, with a repository, which named packages
// its index lacks. Finding (find()) and rendering (json(), text()) are apart.
//
// Thread contract: main thread.
#pragma once

#include "CommandDescription.h"
#include "ExitCode.h"
#include "ToolCommands.h"
#include "VerdictText.h"

#include "catalog/CatalogVerdict.h"

#include <QString>
#include <QStringList>

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

class Invocation;
class QJsonObject;

class LintCommand {
public:
    // The rows of the tool's command table.
    static QVector<ToolCommands::Command> commands();
    static ExitCode run(const Invocation& invocation);

    // How serious a resource's findings are.
    enum class Level : int { Ok, Note, Warning, Error };

    struct ResourceFinding {
        ResourceVerdict verdict;
        Level level = Level::Ok;
        QString problem;        // why it is not stored; empty when stored
        QString defaultProblem; // why the "default" entry is invalid
        QStringList errors;     // stored, but the path query refuses: the entry's, the "default" entry's
        QStringList warnings;   // the entry's, the "default" entry's, the resource's
        VerdictText::Lookup lookup[2]; // [openvino status 0], [openvino status 1]
    };

    struct MissingPackage {
        QString package;
        QStringList resources; // empty for the configuration package
    };

    struct Findings {
        std::string platform;
        std::string architecture;
        QString documentError; // the document is unreadable; nothing else is filled
        std::vector<ResourceFinding> resources;
        int stored = 0;
        int errors = 0;
        int warnings = 0;
        // With a repository:
        bool repositoryChecked = false;
        QString repositoryFolder;
        QString repositoryError;
        quint64 repositorySerial = 0;
        std::vector<MissingPackage> missingPackages;
        // The parsed document, which the verdicts point into.
        std::shared_ptr<const Json::Value> document;
    };

    // What the loader makes of `text` for `architecture`, and, when `repo` is
    // not empty, which named packages the repository's index lacks.
    [[nodiscard]] static Findings find(const std::string& text, const std::string& architecture, const QString& repo);

    [[nodiscard]] static QJsonObject json(const Findings& findings, const QString& file);
    [[nodiscard]] static QString text(const Findings& findings, const QString& file);

    [[nodiscard]] static QString levelName(Level level);
};
