/*
 * Keeps a first-in, first-out queue and a busy count for each origin. acquire() queues a callback,
 * release() frees a slot or withdraws a queued ticket, and grantNext(), posted to the event loop,
 * does the granting. A ticket is in queued_ or in granted_, never in both, and that decides what
 * release() does with it. An origin's entry goes once it has neither a busy slot nor a waiter.
 */
#include "ConnectionSlots.h"

#include <QNetworkAccessManager>
#include <QTimer>

#include <algorithm>

namespace ovrarepo {

ConnectionSlots::ConnectionSlots(QNetworkAccessManager* nam) : QObject(nam)
{
    setObjectName(QStringLiteral("ovra-connection-slots"));
}

ConnectionSlots* ConnectionSlots::of(QNetworkAccessManager* nam)
{
    auto* gate = nam->findChild<ConnectionSlots*>(QStringLiteral("ovra-connection-slots"), Qt::FindDirectChildrenOnly);
    return gate != nullptr ? gate : new ConnectionSlots(nam);
}

QString ConnectionSlots::originOf(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    // Filling in the default port makes https without a port and https with port 443 share one
    // key.
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    return scheme + QLatin1String("://") + url.host().toLower() + QLatin1Char(':') + QString::number(port);
}

quint64 ConnectionSlots::acquire(const QUrl& url, std::function<void()> go)
{
    const quint64 ticket = nextTicket_++;
    const QString origin = originOf(url);
    origins_[origin].waiting.push_back({ticket, std::move(go)});
    queued_.insert(ticket, origin);
    // Granted from the event loop: the caller is never called back from
    // inside acquire(), nor from inside another request's release().
    QTimer::singleShot(0, this, [this, origin] { grantNext(origin); });
    return ticket;
}

void ConnectionSlots::release(quint64 ticket)
{
    if (ticket == 0)
        return;
    auto held = granted_.find(ticket);
    if (held != granted_.end()) {
        // Copied before the erase, which invalidates the iterator. With the entry gone, a second
        // release of the same ticket does nothing.
        const QString origin = held.value();
        granted_.erase(held);
        Origin& o = origins_[origin];
        --o.busy;
        if (!o.waiting.empty())
            QTimer::singleShot(0, this, [this, origin] { grantNext(origin); });
        else if (o.busy == 0)
            origins_.remove(origin);
        return;
    }
    auto queued = queued_.find(ticket);
    if (queued == queued_.end())
        return;
    const QString origin = queued.value();
    queued_.erase(queued);
    Origin& o = origins_[origin];
    o.waiting.erase(std::remove_if(o.waiting.begin(), o.waiting.end(), [ticket](const Waiter& w) { return w.ticket == ticket; }),
                    o.waiting.end());
    if (o.waiting.empty() && o.busy == 0)
        origins_.remove(origin);
}

void ConnectionSlots::grantNext(const QString& origin)
{
    auto it = origins_.find(origin);
    if (it == origins_.end())
        return;
    while (it.value().busy < kPerOrigin && !it.value().waiting.empty()) {
        Waiter w = std::move(it.value().waiting.front());
        it.value().waiting.pop_front();
        queued_.remove(w.ticket);
        // The ticket counts as granted before `go` runs, so `go` may release its own ticket.
        granted_.insert(w.ticket, origin);
        ++it.value().busy;
        // `go` may release this or other tickets (and so change origins_).
        w.go();
        // Looked up again because the old iterator may no longer be valid after `go`.
        it = origins_.find(origin);
        if (it == origins_.end())
            return;
    }
}

// value() gives a default Origin for an unknown key, so asking adds no entry.
int ConnectionSlots::busy(const QUrl& url) const { return origins_.value(originOf(url)).busy; }

int ConnectionSlots::waiting(const QUrl& url) const { return static_cast<int>(origins_.value(originOf(url)).waiting.size()); }

} // namespace ovrarepo
