/*
 * Keeps a hash for lookup by package beside a list of the same names in order of recording.
 * Recording and clearing change both under one lock, so they stay in step; lookups copy values out
 * under it.
 */
#include "LastOutcomes.h"

#include "sync/OvraMutexLocker.h"

#include <QHash>
#include <QVector>

namespace ovrarepo {
namespace {

struct Known {
    Outcome outcome;
    qint64 fetched = 0;
    qint64 reused = 0;
};

struct Table {
    OvraMutex mutex;
    QHash<QString, Known> byPackage OVRA_GUARDED_BY(mutex);
    QVector<QString> order OVRA_GUARDED_BY(mutex); // oldest first
};

Table& table()
{
    static Table* t = new Table; // never destroyed: fetches may end during static destruction
    return *t;
}

} // namespace

void LastOutcomes::record(const QString& package, const Outcome& outcome, qint64 bytesFetched, qint64 bytesReused)
{
    Table& t = table();
    OvraMutexLocker lock(t.mutex);
    // A package recorded again moves to the newest end. Were its old place left, trimming that
    // would drop the fresh entry.
    if (t.byPackage.contains(package))
        t.order.removeOne(package);
    t.byPackage.insert(package, Known{outcome, bytesFetched, bytesReused});
    t.order.append(package);
    // A new package after 1024 others makes 1025 names, so one is dropped from both.
    while (t.order.size() > kMaxPackages)
        t.byPackage.remove(t.order.takeFirst());
}

bool LastOutcomes::find(const QString& package, Outcome* outcome, qint64* bytesFetched, qint64* bytesReused)
{
    Table& t = table();
    OvraMutexLocker lock(t.mutex);
    const auto it = t.byPackage.constFind(package);
    // The caller's outputs stay untouched here.
    if (it == t.byPackage.constEnd())
        return false;
    *outcome = it->outcome;
    if (bytesFetched != nullptr)
        *bytesFetched = it->fetched;
    if (bytesReused != nullptr)
        *bytesReused = it->reused;
    return true;
}

void LastOutcomes::clear()
{
    Table& t = table();
    OvraMutexLocker lock(t.mutex);
    t.byPackage.clear();
    t.order.clear();
}

} // namespace ovrarepo
