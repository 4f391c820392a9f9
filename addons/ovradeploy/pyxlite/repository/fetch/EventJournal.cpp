/*
 * Encodes outcome events as single JSON lines, appends them to the journal of a plug-in root and
 * reads them back. append fills in the missing time and pid, encodes the event and hands the line
 * to the platform's appendLine, which does the locking and rotation. read runs the rotated file
 * and then the current one through decode, counting the lines it rejects.
 */
#include "EventJournal.h"

#include "PackageStore.h"
#include "RepositoryLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace ovrarepo {
namespace {

// What a journal file may hold: its bound, the last line that crossed it,
// and room for a line torn by a crash.
constexpr qint64 kMaxReadBytes = EventJournal::kMaxBytes + (EventJournal::kMaxBytes / 2);

// A URL's user information anywhere in a sentence ("https://u:p@host/").
QString withoutUserInfo(QString text)
{
    static const QRegularExpression userInfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^/@\\s]*@"));
    return text.replace(userInfo, QStringLiteral("\\1"));
}

// Null stands for "none" in the file; decode turns it back into an empty string.
QJsonValue textOrNull(const QString& s) { return s.isEmpty() ? QJsonValue() : QJsonValue(s); }

bool readFile(const QString& path, EventJournal::ReadResult* out)
{
    QFile f(path);
    // A journal not yet written, or never rotated, counts as empty and not as an error.
    if (!f.exists())
        return true;
    if (!f.open(QIODevice::ReadOnly)) {
        out->error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
        return false;
    }
    // At most 1 MiB and a half, 1572864 bytes, is read into memory, whatever the file's size.
    const QByteArray bytes = f.read(kMaxReadBytes);
    for (const QByteArray& line : bytes.split('\n')) {
        // The newline that ends the last line leaves an empty piece after the split, which must
        // not count as skipped.
        if (line.trimmed().isEmpty())
            continue;
        EventJournal::Event e;
        if (EventJournal::decode(line, &e))
            out->events.append(e);
        else
            ++out->skipped;
    }
    return true;
}

} // namespace

QString EventJournal::path(const QString& pluginRoot) { return PackageStore(pluginRoot).journalPath(); }

QString EventJournal::rotatedPath(const QString& pluginRoot) { return path(pluginRoot) + QStringLiteral(".1"); }

QByteArray EventJournal::encode(const Event& e)
{
    QJsonObject o;
    o.insert(QStringLiteral("time"), e.time.toUTC().toString(Qt::ISODateWithMs));
    o.insert(QStringLiteral("operation"), e.operation);
    o.insert(QStringLiteral("package"), e.package);
    o.insert(QStringLiteral("from"), textOrNull(e.fromVersion));
    o.insert(QStringLiteral("to"), textOrNull(e.toVersion));
    o.insert(QStringLiteral("category"), Outcome::nameOf(e.outcome.category));
    // decode goes by this number and ignores the name, which is there for people and scripts.
    o.insert(QStringLiteral("categoryNumber"), static_cast<int>(e.outcome.category));
    o.insert(QStringLiteral("code"), e.outcome.code);
    // User information is removed before the cut: cutting first could drop the @ that the pattern
    // needs and leave the credentials in.
    o.insert(QStringLiteral("message"), textOrNull(withoutUserInfo(e.outcome.message).left(kMaxMessageChars)));
    // JSON numbers are doubles here, exact for whole numbers up to 2^53.
    o.insert(QStringLiteral("bytesFetched"), static_cast<double>(e.bytesFetched));
    o.insert(QStringLiteral("bytesReused"), static_cast<double>(e.bytesReused));
    o.insert(QStringLiteral("durationMs"), static_cast<double>(e.durationMs));
    o.insert(QStringLiteral("place"), textOrNull(withoutUserInfo(e.place)));
    o.insert(QStringLiteral("pid"), static_cast<double>(e.pid));
    // Compact output has no line breaks, and those inside strings are escaped, so an event stays
    // on one line.
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

bool EventJournal::decode(const QByteArray& line, Event* e)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject o = doc.object();
    Event out;
    out.time = QDateTime::fromString(o.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
    out.operation = o.value(QStringLiteral("operation")).toString();
    out.package = o.value(QStringLiteral("package")).toString();
    // A missing or non-numeric value becomes -1 and the line is rejected below. Time and operation
    // are required as well; other fields fall back to empty or 0.
    const int number = o.value(QStringLiteral("categoryNumber")).toInt(-1);
    if (!out.time.isValid() || out.operation.isEmpty() || number < 0)
        return false;
    out.fromVersion = o.value(QStringLiteral("from")).toString();
    out.toVersion = o.value(QStringLiteral("to")).toString();
    // Numbers unknown to the enum are kept, so such a line is still read; nameOf shows 99 as "99".
    out.outcome.category = static_cast<OutcomeCategory>(number);
    out.outcome.code = o.value(QStringLiteral("code")).toInt();
    out.outcome.message = o.value(QStringLiteral("message")).toString();
    out.bytesFetched = static_cast<qint64>(o.value(QStringLiteral("bytesFetched")).toDouble());
    out.bytesReused = static_cast<qint64>(o.value(QStringLiteral("bytesReused")).toDouble());
    out.durationMs = static_cast<qint64>(o.value(QStringLiteral("durationMs")).toDouble());
    out.place = o.value(QStringLiteral("place")).toString();
    out.pid = static_cast<qint64>(o.value(QStringLiteral("pid")).toDouble());
    *e = out;
    return true;
}

bool EventJournal::append(const QString& pluginRoot, Event event)
{
    if (pluginRoot.isEmpty())
        return false;
    if (!event.time.isValid())
        event.time = QDateTime::currentDateTimeUtc();
    if (event.pid == 0)
        event.pid = QCoreApplication::applicationPid();
    const bool ok = appendLine(pluginRoot, encode(event) + '\n');
    if (!ok)
        qCWarning(lcRepository) << "the outcome of" << event.operation << event.package << "was not journalled in"
                                << path(pluginRoot);
    return ok;
}

EventJournal::ReadResult EventJournal::read(const QString& pluginRoot)
{
    ReadResult out;
    // The rotated file holds the older events, so it goes first. If it exists but cannot be
    // opened, reading stops there with the error set.
    if (readFile(rotatedPath(pluginRoot), &out))
        (void)readFile(path(pluginRoot), &out);
    return out;
}

} // namespace ovrarepo
