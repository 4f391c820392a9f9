/*
 * Takes an already parsed index through two passes. The first puts each package name and entry
 * through the parser's own validators; the second writes the index out with toJson, parses that
 * text into a second index and compares the two. The second pass relies on find to match entries
 * by package name.
 */
#include "IndexChecks.h"

#include "FuzzSupport.h"

#include "host/zpluginconfig.h"

namespace ovrafuzz {
namespace {

using ovrarepo::IndexEntry;
using ovrarepo::RepositoryIndex;

// Compares version, file, size and digest; the entry's chunk fields and unpacked size take no
// part.
bool sameEntry(const IndexEntry& a, const IndexEntry& b)
{
    return a.version == b.version && a.file == b.file && a.size == b.size && a.sha256 == b.sha256;
}

} // namespace

void checkIndex(const RepositoryIndex& index)
{
    for (auto it = index.packages().begin(); it != index.packages().end(); ++it) {
        require(RepositoryIndex::isValidPackage(it.key(), &zpluginconfig::isValidPackageName), "accepted an invalid package name");
        require(RepositoryIndex::isValidArchiveFile(it->file), "accepted an invalid archive file name");
        require(RepositoryIndex::isValidVersion(it->version), "accepted an invalid version");
        require(it->size >= 0, "accepted a negative size");
        // Equality with its own lower-cased copy rules out capitals: "ab..." passes, "AB..." does
        // not.
        require(it->sha256.size() == 64 && it->sha256 == it->sha256.toLower(), "digest not 64 lower-case digits");
    }
    RepositoryIndex again;
    require(RepositoryIndex::parse(index.toJson(), &zpluginconfig::isValidPackageName, &again).ok(), "own JSON refused");
    // The JSON keeps whole seconds of the expiry (the form the publisher
    // writes): a fraction read goes, which moves the expiry earlier only.
    require(again.serial() == index.serial() && again.packages().size() == index.packages().size()
                && again.expires().isValid() == index.expires().isValid()
                && (!index.expires().isValid()
                    || again.expires() == index.expires().addMSecs(-index.expires().time().msec())),
            "own JSON reads back differently");
    // The package counts already match, so finding each name here also rules out extra packages in
    // the copy.
    for (auto it = index.packages().begin(); it != index.packages().end(); ++it) {
        const IndexEntry* e = again.find(it.key());
        require(e != nullptr && sameEntry(*e, *it), "own JSON reads back differently");
    }
}

} // namespace ovrafuzz
