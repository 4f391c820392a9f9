#include "TransferPolicy.h"

#include "UrlFetch.h"

#include "sync/OvraMutexLocker.h"

#include <QElapsedTimer>
#include <QRandomGenerator>

namespace ovrarepo {
namespace {

struct Bucket {
    OvraMutex mutex;
    QElapsedTimer clock OVRA_GUARDED_BY(mutex);
    double tokens OVRA_GUARDED_BY(mutex) = 0; // bytes that may be read now
    qint64 cap OVRA_GUARDED_BY(mutex) = 0;    // the rate the tokens were last added at
};

Bucket& bucket()
{
    static Bucket* b = new Bucket; // never destroyed: transfers may run during static destruction
    return *b;
}

} // namespace

qint64 TransferPolicy::take(qint64 want, qint64 capPerSecond, int* waitMs)
{
    *waitMs = 0;
    if (capPerSecond <= 0 || want <= 0)
        return want;
    Bucket& b = bucket();
    OvraMutexLocker lock(b.mutex);
    if (!b.clock.isValid() || b.cap != capPerSecond) {
        b.clock.start();
        b.cap = capPerSecond;
        b.tokens = 0;
    }
    // Refill for the time since the last call, at most one second's worth,
    // so that an idle process does not then burst.
    const qint64 elapsed = b.clock.restart();
    b.tokens = qMin<double>(double(capPerSecond), b.tokens + double(capPerSecond) * double(elapsed) / 1000.0);
    const qint64 granted = qMin<qint64>(want, static_cast<qint64>(b.tokens));
    b.tokens -= double(granted);
    if (granted < want) {
        // Time until a useful amount (a 16th of a second's worth, or what is
        // wanted) is there.
        const double needed = qMin<double>(double(want - granted), qMax<double>(1.0, double(capPerSecond) / 16.0)) - b.tokens;
        *waitMs = qBound(1, static_cast<int>(needed * 1000.0 / double(capPerSecond)) + 1, 1000);
    }
    return granted;
}

void TransferPolicy::resetRateCap()
{
    Bucket& b = bucket();
    OvraMutexLocker lock(b.mutex);
    b.clock.invalidate();
    b.tokens = 0;
}

qint64 TransferPolicy::retryWaitMs(int attempt, int retryDelayMs, int capMs, const QByteArray& retryAfter, const QDateTime& nowUtc,
                                   double jitter)
{
    const qint64 cap = qMax(0, capMs);
    qint64 wait = UrlFetch::parseRetryAfter(retryAfter, nowUtc);
    if (wait < 0) {
        const qint64 base = qint64(qMax(0, retryDelayMs)) << qBound(0, attempt - 1, 20);
        wait = static_cast<qint64>(double(base) * (0.5 + qBound(0.0, jitter, 1.0)));
    }
    return qMin(wait, cap);
}

RepositoryResult TransferPolicy::gaveUp(const RepositoryResult& why, int attempts, qint64 elapsedMs)
{
    if (attempts <= 1)
        return why;
    RepositoryResult out = why;
    out.message = QStringLiteral("%1 (gave up after %2 attempts over %3 s)").arg(why.message).arg(attempts).arg(double(elapsedMs) / 1000.0, 0, 'f', 1);
    return out;
}

double TransferPolicy::randomJitter() { return QRandomGenerator::global()->generateDouble(); }

bool TransferPolicy::tooSlow(qint64 bytes, qint64 windowMs, qint64 minBytesPerSecond)
{
    return minBytesPerSecond > 0 && windowMs > 0 && bytes * 1000 < minBytesPerSecond * windowMs;
}

} // namespace ovrarepo
