// The places one repository is served from: its url, then its mirrors, in
// the order the settings give, except that a place that failed recently is
// tried last. The process remembers failures for kPenaltyMs (across sources),
// so that every fetch does not first wait for a mirror that is down.
//
// What counts as a failure is the caller's to say (IndexService, PackageFetch):
// a connection error or timeout, HTTP 5xx or 429 after the retries, a
// missing archive, an index that does not verify, or bytes that do not match
// the index. The index is trusted only by its signature, whichever place
// served it. Thread contract: any thread (the memory is behind a mutex).
#pragma once

#include "RepositoryGlobal.h"

#include <QUrl>
#include <QVector>

namespace ovrarepo {

class MirrorSet {
public:
    static constexpr qint64 kPenaltyMs = 10 * 60 * 1000;

    // `bases`: url first, then the mirrors; each gets a trailing '/'.
    explicit MirrorSet(const QVector<QUrl>& bases);

    // The bases in the order to try them now.
    [[nodiscard]] QVector<QUrl> ordered() const;
    int size() const { return bases_.size(); }

    // The process's memory of failures, by base URL.
    static void markFailed(const QUrl& base);
    static void markGood(const QUrl& base);
    // Forgets every failure (tests).
    static void forgetFailures();

    // "url" or "mirror 2 (http://...)" for messages: which place it was.
    [[nodiscard]] QString describe(const QUrl& base) const;
    // The base as the list holds it (with its trailing '/').
    [[nodiscard]] static QUrl normalized(const QUrl& base);

private:
    QVector<QUrl> bases_;
};

} // namespace ovrarepo
