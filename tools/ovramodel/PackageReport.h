// The report that `update` and `verify` end with: one row per package, as
// one JSON document (--json) or as the lines of the packages that are fine on
// standard output, and what went wrong on standard error in both cases.
// Plain value; thread contract: one thread.
#pragma once

#include "ExitCode.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class Invocation;

class PackageReport {
public:
    QJsonArray rows;     // the JSON document's "packages"
    QString lines;       // standard output, without --json
    QStringList problems; // standard error, one line each
    bool ok = true;

    // Prints the report for the packages below `root`; `extra` holds further
    // fields of the JSON document. `noPackages`: there was nothing to report.
    [[nodiscard]] ExitCode print(const Invocation& inv, const QString& root, bool noPackages,
                                 const QJsonObject& extra = QJsonObject()) const;
};
