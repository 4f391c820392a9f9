#include "LastOutcomes.h"

#include "sync/OvraMutexLocker.h"

#include <QHash>
#include <QVector>

namespace ovrarepo {
namespace {

struct Table {
    OvraMutex mutex;
    QHash<QString, Outcome> byPackage OVRA_GUARDED_BY(mutex);
    QVector<QString> order OVRA_GUARDED_BY(mutex); // oldest first
};

Table& table()
{
    static Table* t = new Table; // never destroyed: fetches may end during static destruction
    return *t;
}

} // namespace

void LastOutcomes::record(const QString& package, const Outcome& outcome)
{
    Table& t = table();
    OvraMutexLocker lock(t.mutex);
    if (t.byPackage.contains(package))
        t.order.removeOne(package);
    t.byPackage.insert(package, outcome);
    t.order.append(package);
    while (t.order.size() > kMaxPackages)
        t.byPackage.remove(t.order.takeFirst());
}

bool LastOutcomes::find(const QString& package, Outcome* outcome)
{
    Table& t = table();
    OvraMutexLocker lock(t.mutex);
    const auto it = t.byPackage.constFind(package);
    if (it == t.byPackage.constEnd())
        return false;
    *outcome = it.value();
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
