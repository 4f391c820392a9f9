/*
 * Orders a repository's places so that those with a recent failure come last. The failures are in
 * one table shared by the whole process under a mutex: markFailed() and markGood() change it,
 * ordered() consults it. Places are keyed by their normalized URL, so a base with and without its
 * trailing slash has one entry.
 */
#include "MirrorSet.h"

#include "sync/OvraMutexLocker.h"

#include <QDateTime>
#include <QHash>
#include <QPair>

#include <algorithm>

namespace ovrarepo {
namespace {

struct Failure {
    qint64 atMs = 0;  // ms since the epoch
    quint64 seq = 0;  // orders failures within one ms
};

struct Failures {
    OvraMutex mutex;
    QHash<QString, Failure> at OVRA_GUARDED_BY(mutex); // base -> its last failure
    quint64 seq OVRA_GUARDED_BY(mutex) = 0;
};

Failures& failures()
{
    static Failures* f = new Failures; // never destroyed: sources may outlive static destruction
    return *f;
}

QString keyOf(const QUrl& base) { return MirrorSet::normalized(base).toString(QUrl::FullyEncoded); }

} // namespace

QUrl MirrorSet::normalized(const QUrl& base)
{
    QUrl u = base;
    if (!u.path().endsWith(QLatin1Char('/')))
        u.setPath(u.path() + QLatin1Char('/'));
    return u;
}

MirrorSet::MirrorSet(const QVector<QUrl>& bases)
{
    for (const QUrl& b : bases) {
        const QUrl n = normalized(b);
        // A repeated base keeps its first position and is not tried twice.
        if (!bases_.contains(n))
            bases_.append(n);
    }
}

QVector<QUrl> MirrorSet::ordered() const
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QVector<QUrl> fine;
    QVector<QPair<quint64, QUrl>> failed; // by the order they failed in
    {
        Failures& f = failures();
        OvraMutexLocker lock(f.mutex);
        for (const QUrl& b : bases_) {
            const auto it = f.at.constFind(keyOf(b));
            // A failure counts for 600,000 ms and no longer at exactly that age. One dated in the
            // future, after the clock was set back, is ignored.
            if (it != f.at.constEnd() && now >= it->atMs && now - it->atMs < kPenaltyMs)
                failed.append({it->seq, b});
            else
                fine.append(b);
        }
    }
    // The one that failed longest ago first among those that failed.
    std::stable_sort(failed.begin(), failed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // With bases A, B, C, where A failed first and C later, the result is B, A, C.
    for (const auto& f : failed)
        fine.append(f.second);
    return fine;
}

void MirrorSet::markFailed(const QUrl& base)
{
    Failures& f = failures();
    OvraMutexLocker lock(f.mutex);
    // Replaces an earlier entry, so a place that fails again moves behind the other failed ones.
    f.at.insert(keyOf(base), Failure{QDateTime::currentMSecsSinceEpoch(), ++f.seq});
}

void MirrorSet::markGood(const QUrl& base)
{
    Failures& f = failures();
    OvraMutexLocker lock(f.mutex);
    f.at.remove(keyOf(base));
}

void MirrorSet::forgetFailures()
{
    Failures& f = failures();
    OvraMutexLocker lock(f.mutex);
    f.at.clear();
}

QString MirrorSet::describe(const QUrl& base) const
{
    // Keeps a user name or password in the URL out of messages.
    const QString where = normalized(base).toString(QUrl::RemoveUserInfo);
    const int i = bases_.indexOf(normalized(base));
    if (bases_.size() <= 1 || i < 0)
        return where;
    return i == 0 ? QStringLiteral("repository %1").arg(where) : QStringLiteral("mirror %1").arg(where);
}

} // namespace ovrarepo
