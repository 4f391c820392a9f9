// How politely the repository client transfers: the process-wide rate cap
// (maxBytesPerSecond, shared by every transfer of every source in the
// process), the least rate a transfer must keep, and the waits before a
// request is asked again (exponential backoff with jitter, or the server's
// Retry-After, each capped).
//
// The rate cap is a token bucket holding at most one second of bytes:
// take() hands out what may be read now and says how long to wait for more.
// Thread contract: any thread (the bucket is behind a mutex).
#pragma once

#include "RepositoryGlobal.h"

#include <QByteArray>
#include <QDateTime>

namespace ovrarepo {

class TransferPolicy {
public:
    // Of `want` bytes, how many may be read now under `capPerSecond` (0: no
    // cap); when fewer than `want`, `*waitMs` is when to ask again.
    [[nodiscard]] static qint64 take(qint64 want, qint64 capPerSecond, int* waitMs);
    // Forgets the bucket's state (tests).
    static void resetRateCap();

    // The wait before attempt `attempt` + 1 after a temporary error: the
    // server's Retry-After when it sent a valid one, else `retryDelayMs`
    // doubled per attempt and spread by `jitter` (0..1, drawn by the caller)
    // over 50 % to 150 %, so that many clients do not come back at once;
    // never above `capMs`.
    [[nodiscard]] static qint64 retryWaitMs(int attempt, int retryDelayMs, int capMs, const QByteArray& retryAfter,
                                            const QDateTime& nowUtc, double jitter);
    // A jitter value for retryWaitMs.
    [[nodiscard]] static double randomJitter();

    // Whether a transfer that got `bytes` in `windowMs` is slower than
    // `minBytesPerSecond` (0: never).
    [[nodiscard]] static bool tooSlow(qint64 bytes, qint64 windowMs, qint64 minBytesPerSecond);
};

} // namespace ovrarepo
