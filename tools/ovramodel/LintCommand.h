// "catalog lint": what the component will make of a catalogue document, per
// resource and architecture (CatalogRules), checked against the component's
// own loader in the same run, and, with a repository, which named packages
// its index lacks.
//
// Thread contract: main thread.
#pragma once

#include "CatalogRules.h"
#include "CommandDescription.h"
#include "ExitCode.h"

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

class Invocation;

class LintCommand {
public:
    static CommandDescription description();
    static ExitCode run(const Invocation& invocation);

    // How serious a resource's findings are: "ok", "note", "warning", "error".
    [[nodiscard]] static QString level(const CatalogRules::ResourceVerdict& verdict);

    // Compares the verdicts with what ResourceCatalog::ParseCatalog stores
    // for the same text and architecture; the differences, one per line.
    [[nodiscard]] static QStringList compareWithLoader(const std::string& text, const std::string& architecture,
                                                       const std::vector<CatalogRules::ResourceVerdict>& verdicts);
};
