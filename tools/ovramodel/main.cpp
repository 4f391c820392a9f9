// ovramodel: the command-line tool. A QCoreApplication on the main thread is
// the application thread that the component's downloads run on.
#include "ToolCommands.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ovramodel"));
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return ToolCommands::run(arguments);
}
