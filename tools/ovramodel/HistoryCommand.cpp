/*
 * Reads the event journal of the plug-in root, filters it by time and package, and prints it in
 * one of three forms: JSON when asked for, an aligned table on a terminal, tab-separated lines
 * otherwise. The filter runs once, before the form is chosen, so all three show the same events in
 * the order the journal gave them. Times are turned into UTC in each form. The writing side is
 * separate: it fills one event and appends it to the same journal for the tool's other commands.
 */
#include "HistoryCommand.h"

#include "Console.h"
#include "Invocation.h"
#include "Terminal.h"

#include "host/zpluginconfig.h"
#include "repository/fetch/EventJournal.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

namespace {

// Makes "no value" explicit in the JSON: an empty text becomes null, and the key is still present.
QJsonValue nullOr(const QString& text) { return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text); }

// --since: a date (the start of that day, UTC) or a date and time (UTC
// unless it names its offset).
bool parseSince(const QString& text, QDateTime* since)
{
    // The length check matters because the ISO date parser can accept a date followed by more
    // text. Without it "2027-01-31T08:00:00Z" could be taken as the bare date and lose its time.
    // Ten characters is exactly YYYY-MM-DD.
    const QDate day = QDate::fromString(text, Qt::ISODate);
    if (day.isValid() && text.size() == 10) {
        *since = QDateTime(day, QTime(0, 0), Qt::UTC);
        return true;
    }
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        return false;
    // Text without an offset parses as local time. setTimeSpec keeps the clock reading and
    // relabels it, so 08:00 becomes 08:00 UTC on any machine. Text with an offset skips this and
    // is converted by toUTC: 10:00+02:00 also becomes 08:00 UTC.
    if (t.timeSpec() == Qt::LocalTime)
        t.setTimeSpec(Qt::UTC);
    *since = t.toUTC();
    return true;
}

// Every key is written for every event, so a reader need not test for missing ones. The category
// appears both as its name and as its number.
QJsonObject toJson(const ovrarepo::EventJournal::Event& e)
{
    QJsonObject o;
    o.insert(QStringLiteral("time"), e.time.toUTC().toString(Qt::ISODateWithMs));
    o.insert(QStringLiteral("operation"), e.operation);
    o.insert(QStringLiteral("package"), e.package);
    o.insert(QStringLiteral("from"), nullOr(e.fromVersion));
    o.insert(QStringLiteral("to"), nullOr(e.toVersion));
    o.insert(QStringLiteral("category"), ovrarepo::Outcome::nameOf(e.outcome.category));
    o.insert(QStringLiteral("categoryNumber"), static_cast<int>(e.outcome.category));
    o.insert(QStringLiteral("code"), e.outcome.code);
    o.insert(QStringLiteral("message"), nullOr(e.outcome.message));
    // The 64-bit counts go in as doubles, which are exact for whole numbers up to 2^53.
    o.insert(QStringLiteral("bytesFetched"), static_cast<double>(e.bytesFetched));
    o.insert(QStringLiteral("bytesReused"), static_cast<double>(e.bytesReused));
    o.insert(QStringLiteral("durationMs"), static_cast<double>(e.durationMs));
    o.insert(QStringLiteral("place"), nullOr(e.place));
    o.insert(QStringLiteral("pid"), static_cast<double>(e.pid));
    return o;
}

// Builds all the rows first, with the headings as row 0, then measures, then prints. The headings
// therefore take part in the widths, and a column is never narrower than its title.
QString table(const QVector<ovrarepo::EventJournal::Event>& events)
{
    QVector<QStringList> rows{{QStringLiteral("TIME (UTC)"), QStringLiteral("OPERATION"), QStringLiteral("PACKAGE"),
                               QStringLiteral("VERSION"), QStringLiteral("OUTCOME"), QStringLiteral("BYTES"),
                               QStringLiteral("MESSAGE")}};
    for (const ovrarepo::EventJournal::Event& e : events) {
        const QString from = e.fromVersion.isEmpty() ? QStringLiteral("-") : e.fromVersion;
        const QString to = e.toVersion.isEmpty() ? QStringLiteral("-") : e.toVersion;
        QString outcome = ovrarepo::Outcome::nameOf(e.outcome.category);
        // A code of 0 is left out as adding nothing; an HTTP status of 404 gives "transfer-status
        // (404)".
        if (e.outcome.code != 0)
            outcome += QStringLiteral(" (%1)").arg(e.outcome.code);
        // Equal versions are shown once, so a repair of 1.2 reads "1.2" and an event with neither
        // version reads "-". A first install reads "- -> 1.2". The message is folded to one line,
        // since a newline in it would break the table.
        rows.append({e.time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), e.operation, e.package,
                     from == to ? to : QStringLiteral("%1 -> %2").arg(from, to), outcome,
                     QString::number(e.bytesFetched), e.outcome.message.simplified()});
    }
    QVector<int> widths(rows.first().size(), 0);
    for (const QStringList& r : rows) {
        // The last column is not measured: nothing follows the message, so padding it would only
        // lengthen the lines.
        for (int i = 0; i + 1 < r.size(); ++i)
            widths[i] = qMax(widths[i], r.at(i).size());
    }
    QString out;
    for (const QStringList& r : rows) {
        QString line;
        // Two blanks separate the columns: if "OPERATION" (9 characters) is the widest cell of its
        // column, each cell there is padded to 11.
        for (int i = 0; i < r.size(); ++i)
            line += i + 1 < r.size() ? r.at(i).leftJustified(widths[i] + 2) : r.at(i);
        // Trimming drops the padding left at the end of a row whose message is empty.
        out += line.trimmed() + QLatin1Char('\n');
    }
    return out;
}

// One line per event for scripts (standard output not a terminal): fields
// separated by tabs, always in this order and all present, "-" for an empty
// one; the message last, its white space folded, so that cut -f12- keeps it
// whole.
QString lines(const QVector<ovrarepo::EventJournal::Event>& events)
{
    // simplified() turns tabs and line breaks into single blanks, so a value can't add a field or
    // split a line: "a<tab>b" becomes "a b". Text of nothing but white space also becomes "-".
    const auto field = [](const QString& text) {
        const QString folded = text.simplified();
        return folded.isEmpty() ? QStringLiteral("-") : folded;
    };
    QString out;
    for (const ovrarepo::EventJournal::Event& e : events) {
        // Twelve fields, in the order the command's description promises to scripts. A change here
        // has to be made there too, and a field put before the message moves it away from position
        // 12.
        const QStringList fields{e.time.toUTC().toString(Qt::ISODateWithMs),
                                 field(e.operation),
                                 field(e.package),
                                 field(e.fromVersion),
                                 field(e.toVersion),
                                 ovrarepo::Outcome::nameOf(e.outcome.category),
                                 QString::number(e.outcome.code),
                                 QString::number(e.bytesFetched),
                                 QString::number(e.bytesReused),
                                 QString::number(e.durationMs),
                                 field(e.place),
                                 field(e.outcome.message)};
        out += fields.join(QLatin1Char('\t')) + QLatin1Char('\n');
    }
    return out;
}

} // namespace

// Fills in what the caller knows; the remaining members, such as the byte counts, keep what a new
// Event starts with. The result of append is dropped on purpose, so a journal that can't be
// written doesn't change the outcome of the removal or import being recorded.
void HistoryCommand::journal(const QString& root, const QString& operation, const QString& package,
                             const QString& fromVersion, const QString& toVersion, const ovrarepo::Outcome& outcome,
                             qint64 durationMs)
{
    ovrarepo::EventJournal::Event e;
    e.operation = operation;
    e.package = package;
    e.fromVersion = fromVersion;
    e.toVersion = toVersion;
    e.outcome = outcome;
    e.durationMs = durationMs;
    (void)ovrarepo::EventJournal::append(root, e);
}

// The date is checked before the root and the journal are touched, so a mistyped --since is a
// usage error even where no root is set.
ExitCode HistoryCommand::history(const Invocation& inv)
{
    // Stays invalid when --since is not given, which is what turns the time filter off below.
    QDateTime since;
    if (inv.isSet(QStringLiteral("since")) && !parseSince(inv.value(QStringLiteral("since")), &since))
        return inv.usageError(QStringLiteral("--since takes a date (2027-01-31) or a date and time (2027-01-31T08:00:00Z)"));
    const QString root = zpluginconfig::pluginRootPath();
    if (root.isEmpty())
        return inv.fail(QStringLiteral("no plug-in root is set (host settings [plugins] root=)"));
    // Two kinds of trouble come back: an error ends the command, while unreadable lines are merely
    // counted and the rest is still shown.
    const ovrarepo::EventJournal::ReadResult read = ovrarepo::EventJournal::read(root);
    if (!read.error.isEmpty())
        return inv.fail(read.error);
    QVector<ovrarepo::EventJournal::Event> shown;
    for (const ovrarepo::EventJournal::Event& e : read.events) {
        // The limit is inclusive: an event at exactly the given moment is kept.
        if (since.isValid() && e.time < since)
            continue;
        // With no names given everything passes. Otherwise the whole name has to match, upper and
        // lower case included; a name that has no events is not an error and simply adds nothing.
        if (!inv.positional().isEmpty() && !inv.positional().contains(e.package))
            continue;
        shown.append(e);
    }
    // Goes to standard error, so lines piped to a script stay clean. The count covers the whole
    // journal, not just the events the filters let through.
    if (read.skipped > 0)
        Console::progress(QStringLiteral("%1 line(s) of the journal could not be read and were skipped\n").arg(read.skipped));
    if (inv.json()) {
        QJsonArray events;
        for (const ovrarepo::EventJournal::Event& e : shown)
            events.append(toJson(e));
        QJsonObject doc;
        doc.insert(QStringLiteral("pluginRoot"), root);
        doc.insert(QStringLiteral("events"), events);
        doc.insert(QStringLiteral("skippedLines"), read.skipped);
        Console::json(doc);
    } else if (Terminal::stdoutIsTerminal()) {
        // The note for an empty result is for people at a terminal. A pipe gets no output at all,
        // and JSON an empty array, so scripts need no special case.
        Console::out(shown.isEmpty() ? QStringLiteral("no events\n") : table(shown));
    } else {
        Console::out(lines(shown));
    }
    return ExitCode::Done;
}

// The "since" option declared here is the one history() looks up by name. The root comes from the
// host settings, hence the shared settings option and OVRA_SETTINGS.
QVector<ToolCommands::Command> HistoryCommand::commands()
{
    // One row, as in HostCommands::commands().
    return {
        {QStringLiteral("host"), &HistoryCommand::history,
         {QStringLiteral("history"),
          QStringLiteral("what happened to packages, and why"),
          QStringLiteral("[PACKAGE...]"),
          QStringLiteral(
              "Prints the journal of the plug-in root (events.jsonl in its .ovra folder, and the one file it was "
              "rotated to), oldest first: every fetch, update, repair, removal, gc and bundle import, by the component in a "
              "host and by this tool, with the time (UTC), the versions before and after, the outcome (a category "
              "such as transfer-status or verify-chunk, and a code such as the HTTP status), the bytes fetched, and "
              "the reason. On a terminal a table; otherwise (a pipe, a file) one line per event, its fields "
              "separated by tabs: time (ISO 8601, UTC), operation, package, version before, version after, category, "
              "code, bytes fetched, bytes reused, milliseconds, place, message; \"-\" for an empty field. Lines a "
              "crash cut short are skipped and counted."),
          {{QStringLiteral("PACKAGE"), QStringLiteral("Show only the events of these packages (default: all).")}},
          {QCommandLineOption(QStringLiteral("since"),
                              QStringLiteral("Show only events at or after DATE (2027-01-31, or 2027-01-31T08:00:00Z)."),
                              QStringLiteral("DATE"))},
          CommandDescription::SettingsOption | CommandDescription::JsonOption,
          0,
          -1,
          QStringList{QStringLiteral("0  the journal was printed (it may be empty)"),
                      QStringLiteral("1  no plug-in root is set, or the journal cannot be read")},
          QStringList{QStringLiteral("OVRA_SETTINGS")},
          QStringList{QStringLiteral("ovramodel history"), QStringLiteral("ovramodel history --json --since 2027-01-31 alpha-model")}}},
    };
}
