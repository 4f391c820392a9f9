// A copy of an http(s) repository's signed index and of the archives some
// packages need, fetched into a local folder laid out as a repository folder
// (index.json, index.json.sig, <archive>...), for Bundle::exportTo.
//
// Every request goes through the repository client's transport
// (RepositoryNetwork, UrlFetch): the settings' proxy, CA bundle, token, time
// limits and retries apply, and the places (url, then mirrors) are asked in
// MirrorSet's order. The index must verify with one of the settings' keys
// (IndexService::checkSigned) before any archive is asked for; each archive
// is streamed to its file (never held in memory), refused as soon as it
// outgrows the index's size, and checked for size and SHA-256 when complete.
// A place whose index or archive fails is left for the next one.
//
// Plain synchronous class (spins a local event loop per request); thread
// contract: main thread (the application thread).
#pragma once

#include "RepositoryResult.h"
#include "RepositorySettings.h"

#include <QString>
#include <QStringList>

namespace ovrarepo {

class RepositoryDownload {
public:
    // Fills `folder` (which exists and is empty) with the index, its
    // signature and the archives of `packages`.
    [[nodiscard]] static RepositoryResult fetch(const RepositorySettings& settings,
                                                          const QStringList& packages, const QString& folder);
};

} // namespace ovrarepo
