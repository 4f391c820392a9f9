// How many requests of one origin are handed to one QNetworkAccessManager at
// a time. The manager opens at most kPerOrigin HTTP/1.1 connections per host
// and keeps further requests waiting unsent inside it, where no timeout of
// ours can tell waiting from a server that does not answer: a request
// waiting there behind long transfers would time out. So a request is given
// to the manager only when a connection can take it at once, and waits here
// otherwise, its timers not yet started.
//
// A slot is taken with acquire() (`go` runs once it is granted, always from
// the event loop) and given back with release(), which also withdraws a
// request still waiting. Thread contract: the manager's thread; the object
// is a child of the manager and goes with it.
#pragma once

#include "RepositoryGlobal.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

#include <deque>
#include <functional>

class QNetworkAccessManager;

namespace ovrarepo {

class ConnectionSlots : public QObject {
    Q_OBJECT
public:
    // What QNetworkAccessManager opens per host and scheme for HTTP/1.1.
    static constexpr int kPerOrigin = 6;

    // The slots of `nam`, made on first use.
    [[nodiscard]] static ConnectionSlots* of(QNetworkAccessManager* nam);

    // A ticket (never 0) for a request to `url`; `go` runs once a slot of
    // its origin is free, on a later turn of the event loop.
    [[nodiscard]] quint64 acquire(const QUrl& url, std::function<void()> go);
    // Gives back the ticket's slot, or withdraws it while it waits; `go` of
    // a withdrawn ticket never runs. 0 and unknown tickets are ignored.
    void release(quint64 ticket);

    // Requests of `url`'s origin holding a slot, and waiting (tests).
    [[nodiscard]] int busy(const QUrl& url) const;
    [[nodiscard]] int waiting(const QUrl& url) const;

private:
    explicit ConnectionSlots(QNetworkAccessManager* nam);

    struct Waiter {
        quint64 ticket = 0;
        std::function<void()> go;
    };
    struct Origin {
        int busy = 0;
        std::deque<Waiter> waiting;
    };
    [[nodiscard]] static QString originOf(const QUrl& url);
    void grantNext(const QString& origin);

    QHash<QString, Origin> origins_;
    QHash<quint64, QString> granted_;  // ticket -> origin, holding a slot
    QHash<quint64, QString> queued_;   // ticket -> origin, waiting
    quint64 nextTicket_ = 1;
};

} // namespace ovrarepo
