#include "MirrorSet.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>

#include <algorithm>

namespace ovrarepo {
namespace {

struct Failure {
    qint64 atMs = 0;  // ms since the epoch
    quint64 seq = 0;  // orders failures within one ms
};

struct Failures {
    QMutex mutex;
    QHash<QString, Failure> at; // base -> its last failure
    quint64 seq = 0;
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
        // A base given twice, with or without its trailing slash, keeps only its first position.
        if (!bases_.contains(n))
            bases_.append(n);
    }
}

QVector<QUrl> MirrorSet::ordered() const
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QVector<QUrl> fine, failed;
    Failures& f = failures();
    QMutexLocker lock(&f.mutex);
    for (const QUrl& b : bases_) {
        const auto it = f.at.constFind(keyOf(b));
        const bool recent = it != f.at.constEnd() && now - it->atMs < kPenaltyMs && now >= it->atMs;
        (recent ? failed : fine).append(b);
    }
    // The one that failed longest ago first among those that failed.
    std::stable_sort(failed.begin(), failed.end(),
                     [&](const QUrl& a, const QUrl& b) { return f.at.value(keyOf(a)).seq < f.at.value(keyOf(b)).seq; });
    return fine + failed;
}

void MirrorSet::markFailed(const QUrl& base)
{
    Failures& f = failures();
    QMutexLocker lock(&f.mutex);
    f.at.insert(keyOf(base), Failure{QDateTime::currentMSecsSinceEpoch(), ++f.seq});
}

void MirrorSet::markGood(const QUrl& base)
{
    Failures& f = failures();
    QMutexLocker lock(&f.mutex);
    f.at.remove(keyOf(base));
}

void MirrorSet::forgetFailures()
{
    Failures& f = failures();
    QMutexLocker lock(&f.mutex);
    f.at.clear();
}

QString MirrorSet::describe(const QUrl& base) const
{
    // A user name or password in the URL must not reach messages.
    const QString where = normalized(base).toString(QUrl::RemoveUserInfo);
    const int i = bases_.indexOf(normalized(base));
    // With a single base, or one not in the list, there is no role to name.
    if (bases_.size() <= 1 || i < 0)
        return where;
    return i == 0 ? QStringLiteral("repository %1").arg(where) : QStringLiteral("mirror %1").arg(where);
}

} // namespace ovrarepo
