// The journal of outcomes below a plug-in root, <root>/.ovra/events.jsonl:
// one JSON object a line for every fetch, update, repair, removal, gc and
// bundle import, by the component and by the tool alike, so that "what
// happened to this package, and why" has an answer after the fact.
//
// A line holds the time (UTC), the operation, the package, the versions
// before and after, the outcome's category (name and number), code and
// message, the bytes fetched and reused, the duration, the place that served
// it and the process id. Never a token, a key or a URL's credentials: the
// message and place are stripped of user information, and nothing else that
// is written comes from a secret.
//
// Appends are whole lines written under an exclusive lock of the journal
// file (flock), so that processes sharing the root never interleave; a line
// torn by a crash is ended before the next one is written, and reading skips
// what does not parse. The file is kept bounded: once a line would take it
// past kMaxBytes it becomes events.jsonl.1 (replacing the one before) and a
// new file starts. The journal is a record, not a store: a failed append is
// logged (lcRepository) and never fails the operation.
//
// Thread contract: static functions, any thread; the lock orders writers of
// every process.
#pragma once

#include "Outcome.h"
#include "RepositoryGlobal.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

namespace ovrarepo {

class OVRAREPO_API EventJournal {
public:
    struct Event {
        QDateTime time;    // UTC
        QString operation; // "fetch", "update", "repair", "remove", "gc", "import"
        QString package;
        QString fromVersion; // empty: none installed before
        QString toVersion;   // installed after it (a failure leaves fromVersion); empty: none
        Outcome outcome;
        qint64 bytesFetched = 0;
        qint64 bytesReused = 0;
        qint64 durationMs = 0;
        QString place;  // the URL or file that served it, without credentials
        qint64 pid = 0; // the writer's process
    };
    struct ReadResult {
        QVector<Event> events; // oldest first: the rotated file's, then the current one's
        int skipped = 0;       // lines that do not parse (a torn last line, say)
        QString error;         // a file that exists and cannot be read
    };

    static constexpr qint64 kMaxBytes = 1 << 20;
    // The longest message a line keeps.
    static constexpr int kMaxMessageChars = 2000;

    static QString path(const QString& pluginRoot);
    static QString rotatedPath(const QString& pluginRoot);

    // Appends `event` (time and pid filled in when unset); false, logged,
    // when it could not be written.
    static bool append(const QString& pluginRoot, Event event);
    // Every event of the journal and its rotated file.
    [[nodiscard]] static ReadResult read(const QString& pluginRoot);

    // One line, without its newline, and back.
    [[nodiscard]] static QByteArray encode(const Event& event);
    [[nodiscard]] static bool decode(const QByteArray& line, Event* event);

private:
    // The platform's locked append of `line` (which ends in a newline).
    [[nodiscard]] static bool appendLine(const QString& pluginRoot, const QByteArray& line);
};

} // namespace ovrarepo
