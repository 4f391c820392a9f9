// A second process for the journal tests: appends events to the journal of
// a plug-in root as fast as it can, COUNT of them or until it is killed,
// each with a message of the longest length a line keeps.
//
//   repository_journal_child ROOT TAG [COUNT]
//
// Prints "started" once the first line is written; exits 0 when COUNT lines
// were written, 1 when one could not be, 2 for bad arguments.
#include "repository/fetch/EventJournal.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    const QString root = args.at(1);
    const qint64 count = args.size() > 3 ? args.at(3).toLongLong() : -1;
    ovrarepo::EventJournal::Event e;
    e.operation = QStringLiteral("fetch");
    e.package = args.at(2);
    e.outcome = ovrarepo::Outcome{ovrarepo::OutcomeCategory::TransferStatus, 503,
                                  QString(ovrarepo::EventJournal::kMaxMessageChars, QLatin1Char('m'))};
    for (qint64 i = 0; count < 0 || i < count; ++i) {
        e.bytesFetched = i;
        if (!ovrarepo::EventJournal::append(root, e))
            return 1;
        if (i == 0) {
            std::fputs("started\n", stdout);
            std::fflush(stdout);
        }
    }
    return 0;
}
