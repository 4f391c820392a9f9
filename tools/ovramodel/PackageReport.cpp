/*
 * Prints a filled report as JSON or plain lines, then its problems, and turns ok into the exit
 * code.
 */
#include "PackageReport.h"

#include "Console.h"
#include "Invocation.h"

ExitCode PackageReport::print(const Invocation& inv, const QString& root, bool noPackages, const QJsonObject& extra) const
{
    if (inv.json()) {
        // The report's own keys are inserted last, so they replace equal keys in `extra`.
        QJsonObject doc = extra;
        doc.insert(QStringLiteral("pluginRoot"), root);
        doc.insert(QStringLiteral("packages"), rows);
        doc.insert(QStringLiteral("ok"), ok);
        Console::json(doc);
    } else {
        Console::out(noPackages ? QStringLiteral("no packages installed in %1\n").arg(root) : lines);
    }
    for (const QString& p : problems)
        Console::error(inv.description().name, p);
    return ok ? ExitCode::Done : ExitCode::Failed;
}
