// The last index one repository place served that passed every check, kept
// on disk with its signature and both ETags, so that a new process asks
// "has it changed?" (If-None-Match) instead of fetching the index whole.
//
// Nothing read from here is trusted: the caller checks the signature,
// expiry and serial again before using an entry, exactly as for bytes from
// the network. A file that is not one (torn, too large, another place's) is
// treated as absent. One file per place (PackageStore::indexCachePath),
// replaced whole by a rename; never reached through a symbolic link. Plain
// synchronous class; thread contract: any thread, one object per thread.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace ovrarepo {

class IndexCache {
public:
    struct Entry {
        QUrl base; // the place the bytes came from
        QByteArray index;
        QByteArray signature;
        QByteArray indexEtag;     // empty: the server sent none
        QByteArray signatureEtag;
    };
    // The longest ETag kept (and sent back).
    static constexpr int kMaxEtagBytes = 256;

    explicit IndexCache(const QString& path) : path_(path) {}

    // The entry kept for `base`; false when there is none (or none that can
    // be read as one).
    [[nodiscard]] bool read(const QUrl& base, Entry* out) const;
    // Replaces the entry; it is worth keeping only with an ETag. A failure
    // costs the next process one whole fetch and is only logged by callers.
    [[nodiscard]] RepositoryResult write(const Entry& entry) const;
    void remove() const;

    // Whether an ETag a server sent may be kept and sent back as a header:
    // printable ASCII, not longer than kMaxEtagBytes.
    [[nodiscard]] static bool isKeepableEtag(const QByteArray& etag);

private:
    QString path_;
};

} // namespace ovrarepo
