/*
 * Keeps one process-wide table of byte counts by package name, which callers write, drop and read
 * through static functions, each under the same mutex.
 */
#include "VerifiedBytes.h"

#include "sync/OvraMutexLocker.h"

#include <QHash>

namespace ovrarepo {
namespace {

struct Table {
    OvraMutex mutex;
    QHash<QString, qint64> byPackage OVRA_GUARDED_BY(mutex);
};

Table& table()
{
    static Table* t = new Table; // never destroyed: fetches may end during static destruction
    return *t;
}

} // namespace

void VerifiedBytes::set(const QString& package, qint64 bytes)
{
    Table& t = table();
    OvraMutexLocker lock(t.mutex);
    // A full table still updates a package it holds; only a new name is dropped, and of() then
    // answers -1 for it.
    if (t.byPackage.size() >= kMaxPackages && !t.byPackage.contains(package))
        return;
    t.byPackage.insert(package, bytes);
}

void VerifiedBytes::forget(const QString& package)
{
    Table& t = table();
    OvraMutexLocker lock(t.mutex);
    t.byPackage.remove(package);
}

qint64 VerifiedBytes::of(const QString& package)
{
    Table& t = table();
    OvraMutexLocker lock(t.mutex);
    return t.byPackage.value(package, -1);
}

} // namespace ovrarepo
