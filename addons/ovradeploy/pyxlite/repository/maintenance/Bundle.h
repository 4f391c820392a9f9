// Offline bundles: what a machine without network needs to install some
// resources, carried in one file, and installed from it with every check a
// download gets.
//
// The file is an uncompressed POSIX tar (the archives in it are compressed
// already) of, in this order and nothing else:
//
//   ovra-bundle.json  {"format": 1, "files": [{"name", "size", "sha256"}, ...]}
//                     the entries that follow, in order (at most 1 MiB)
//   index.json        the repository's signed index, byte for byte
//   index.json.sig    its signature
//   <archive>...      package archives, each one the index names
//
// Import refuses the whole bundle, installing nothing, unless every entry
// is the one the listing names with its size and SHA-256, the listing ends
// the bundle (after the end marker only the zeros of the last tar record), the index verifies with the configured key and its serial is
// not older than the plug-in root accepted, and every archive has the size
// and SHA-256 the index names. Only then are the archives handed to the
// repository client as complete downloads (PackageStore::partialPath()), which
// verifies, unpacks and installs each one atomically as for a fetch, from a
// file:// copy of the bundle's index: nothing goes over the network. What the
// bundle controls is bounded: the listing, the index (16 MiB) and the
// signature by size, entries by count, archives by the index's sizes and by
// the plug-in root's free space, checked before each is written.
//
// Plain synchronous class (import spins a local event loop for the client);
// thread contract: main thread.
#pragma once

#include "RepositoryMaintenance.h"
#include "RepositoryResult.h"
#include "RepositorySettings.h"

#include <QString>
#include <QStringList>
#include <QVector>

namespace ovrarepo {

class Bundle {
public:
    using Installed = RepositoryMaintenance::Imported;

    // Writes the bundle of `packages` from the repository folder `repo`
    // (checked with `settings`' key when it has one) to `out`.
    [[nodiscard]] static RepositoryResult exportTo(const QString& repo, const QStringList& packages,
                                                             const RepositorySettings& settings, const QString& out,
                                                             qint64* bytes);

    // Checks the whole bundle, then installs its packages below `root`.
    // Fails without installing anything when a check fails; otherwise each
    // package's outcome is in `installed`.
    [[nodiscard]] static RepositoryResult importFrom(const QString& bundle, const QString& root,
                                                               const RepositorySettings& settings,
                                                               QVector<Installed>* installed);
};

} // namespace ovrarepo
