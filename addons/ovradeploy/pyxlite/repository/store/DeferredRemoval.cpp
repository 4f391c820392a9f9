/*
 * Queues paths for deletion and drains them on pool threads. Each remove() call with paths starts
 * one task, but a task takes whatever is at the front of the shared queue, so it may delete paths
 * another call queued. waitAll() blocks until no task is left.
 */
#include "DeferredRemoval.h"

#include "RepositoryLog.h"
#include "sync/OvraMutex.h"
#include "sync/OvraMutexLocker.h"
#include "sync/OvraWaitCondition.h"

#include <QThreadPool>

#include <deque>

namespace ovrarepo {
namespace {

struct Pending {
    OvraMutex mutex;
    OvraWaitCondition done;
    // Handed over through this lock, in copies made here: the pool thread
    // then shares no memory with the threads that named the paths.
    std::deque<std::pair<QString, QString>> paths OVRA_GUARDED_BY(mutex); // root, path
    int running OVRA_GUARDED_BY(mutex) = 0;
};

Pending& pending()
{
    static Pending* p = new Pending; // outlives every pool thread
    return *p;
}

} // namespace

void DeferredRemoval::remove(const PackageStore& store, const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    Pending& p = pending();
    {
        OvraMutexLocker lock(p.mutex);
        // fromUtf16() allocates new text, whereas copying a QString would share its buffer.
        for (const QString& path : paths)
            p.paths.emplace_back(QString::fromUtf16(store.root().utf16(), store.root().size()),
                                 QString::fromUtf16(path.utf16(), path.size()));
        // Raised under the same lock as the paths, so waitAll() cannot see queued paths with no
        // task counted.
        ++p.running;
    }
    QThreadPool::globalInstance()->start([] {
        Pending& q = pending();
        for (;;) {
            std::pair<QString, QString> item;
            {
                OvraMutexLocker lock(q.mutex);
                if (q.paths.empty()) {
                    // Lowered in the lock hold that found the queue empty; paths added later bring
                    // their own task.
                    --q.running;
                    break;
                }
                item = std::move(q.paths.front());
                q.paths.pop_front();
            }
            // Runs outside the lock, so a slow deletion does not hold up remove().
            if (!PackageStore(item.first).removeOwnPath(item.second))
                qCWarning(lcRepository) << "cannot delete" << item.second << "; the next start of the client tries again";
        }
        q.done.notifyAll();
    });
}

void DeferredRemoval::waitAll()
{
    Pending& p = pending();
    OvraMutexLocker lock(p.mutex);
    while (p.running > 0)
        p.done.wait(p.mutex);
}

} // namespace ovrarepo
