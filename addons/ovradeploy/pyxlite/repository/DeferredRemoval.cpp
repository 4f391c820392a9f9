/*
 * Deletes file trees on Qt's global thread pool so that the caller does not wait for the disk, and
 * counts the batches under way so that waitAll() can block until none is left. remove() raises the
 * count before it queues the job, and the job lowers it after its last path, so a batch still
 * waiting for a thread counts too.
 */
#include "DeferredRemoval.h"

#include "RepositoryLog.h"
#include "TreeRemoval.h"
#include "sync/OvraMutex.h"
#include "sync/OvraMutexLocker.h"
#include "sync/OvraWaitCondition.h"

#include <QThreadPool>

namespace ovrarepo {
namespace {

struct Pending {
    OvraMutex mutex;
    OvraWaitCondition done;
    int running OVRA_GUARDED_BY(mutex) = 0;
};

Pending& pending()
{
    static Pending* p = new Pending; // outlives every pool thread
    return *p;
}

} // namespace

void DeferredRemoval::remove(const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    Pending& p = pending();
    {
        OvraMutexLocker lock(p.mutex);
        ++p.running;
    }
    QThreadPool::globalInstance()->start([paths] {
        for (const QString& path : paths) {
            if (!TreeRemoval::remove(path))
                qCWarning(lcRepository) << "cannot delete" << path << "; the next start of the client tries again";
        }
        Pending& q = pending();
        {
            OvraMutexLocker lock(q.mutex);
            --q.running;
        }
        q.done.notifyAll();
    });
}

void DeferredRemoval::waitAll()
{
    Pending& p = pending();
    OvraMutexLocker lock(p.mutex);
    // A loop, since a wake-up may be spurious or come while another batch is still running.
    while (p.running > 0)
        p.done.wait(p.mutex);
}

} // namespace ovrarepo
