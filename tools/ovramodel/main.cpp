// ovramodel: the command-line tool. A QCoreApplication on the main thread is
// the application thread that the component's downloads run on.
#include "ToolCommands.h"

#include <QCoreApplication>
#include <QLoggingCategory>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ovramodel"));
    // A refused plug-in root is the error of the command that needs the root,
    // told by the tool; the library's warning would say it twice.
    QLoggingCategory::setFilterRules(QStringLiteral("ovra.host.config.warning=false"));
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return ToolCommands::run(arguments);
}
