// Deletes what an install moved out of the way (the replaced version and
// the partial file, both in the trash under names of their own) after the
// install has answered, on the global thread pool, which the application
// object waits for before it ends. Nothing else creates those names, and
// whoever empties the trash meanwhile (under the package's lock) only
// deletes them too, so no lock is taken here.
//
// Thread contract: any thread. waitAll() blocks until every removal handed
// over so far is done: for the owner of the client's objects before it goes
// (the code that deletes lives in this library).
#pragma once

#include "PackageStore.h"
#include "RepositoryGlobal.h"

#include <QStringList>

namespace ovrarepo {

class DeferredRemoval {
public:
    // `paths`: the store's own (PackageStore::removeOwnPath), deleted from
    // the store's folders without following a link.
    static void remove(const PackageStore& store, const QStringList& paths);
    static void waitAll();
};

} // namespace ovrarepo
