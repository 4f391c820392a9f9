// The resource catalogue of one manager: for each resource name, the entry of
// the current platform and architecture, and its optional "default" entry.
//
// Filled from the decrypted config.json by ParseCatalog, emptied by Clear,
// queried by FindEntry, which copies entries out. Thread contract: any thread;
// the maps and the architecture key are guarded by catalogLock (readers share
// it). Callers that need a consistent view across calls hold the manager's
// reloadLock first; catalogLock is always taken after it.
#pragma once

#include "CatalogGlobal.h"
#include "CatalogResult.h"
#include "CatalogVerdict.h"
#include "ResourceEntry.h"

#include "sync/OvraReadLocker.h"
#include "sync/OvraReadWriteLock.h"
#include "sync/OvraThreadAnnotations.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Json {
class Value;
}

namespace ovra {

class OvraResourceManager; // the component's manager: it names catalogLock in its lock order

class OVRA_CATALOG_API ResourceCatalog {
public:
    ResourceCatalog();
    ResourceCatalog(const ResourceCatalog&) = delete;
    ResourceCatalog& operator=(const ResourceCatalog&) = delete;

    // Empties both maps; the keys stay.
    void Clear() OVRA_EXCLUDES(catalogLock);
    // Replaces the architecture key; the stored entries are read again only
    // by the next ParseCatalog.
    void SetArchitectureKey(const std::string& key) OVRA_EXCLUDES(catalogLock);

    // Copies the entry for `name` into `out` and returns true; false leaves
    // `out` untouched. The "default" entry replaces an openvino entry when
    // the per-user openvino status is 1.
    bool FindEntry(const std::string& name, ResourceEntry& out) OVRA_EXCLUDES(catalogLock);

    // Calls `read` with the entry for `name` (by the same rule as FindEntry)
    // while the catalogue's read lock is held, and returns true; false,
    // without a call, when there is none. Nothing is copied. `read` must not
    // call back into this catalogue (the lock is not recursive) nor run a
    // client's code.
    template <class Read>
    bool ReadEntry(std::string_view name, Read&& read) const
    {
        OvraReadLocker lock(catalogLock);
        const ResourceEntry* entry = lookUp(name);
        if (!entry)
            return false;
        read(*entry);
        return true;
    }

    // Reads <folder>/config.json (or ./config.json for an empty folder) in
    // text mode into `text` as UTF-8. Ok or Unavailable. Takes no lock.
    CatalogResult ReadConfigFile(std::string& text, const QString& folder) const;

    // Parses the catalogue document and fills the maps. Ok, BadContent or
    // Unavailable. Never throws.
    CatalogResult ParseCatalog(const std::string& jsonText) OVRA_EXCLUDES(catalogLock);
    // The same for a text the catalogue takes over and frees as soon as it
    // is parsed, before the entries are made from it.
    CatalogResult ParseOwnedCatalog(QByteArray&& jsonText) OVRA_EXCLUDES(catalogLock);

    // Reads the document as ParseCatalog does (JSON with comments, the root
    // an object) into `root`. Ok or BadContent; with `error`, why not, for
    // people (the line and column of bad JSON). Never throws.
    static CatalogResult ReadDocument(const char* jsonText, size_t size, Json::Value& root, std::string* error = nullptr);
    static CatalogResult ReadDocument(const std::string& jsonText, Json::Value& root, std::string* error = nullptr)
    {
        return ReadDocument(jsonText.data(), jsonText.size(), root, error);
    }

    // The verdict on every resource of `root` for this catalogue's platform
    // and architecture, by the rules and in the order ParseCatalog stores
    // them (ascending bytes of the names); stores nothing.
    std::vector<ResourceVerdict> Explain(const Json::Value& root) const;

    // Whether a lookup answers with the "default" entry instead of the
    // architecture's one, whose engine is `archEngine`: openvino resources
    // under openvino status 1, and then only the "default" entry, so that
    // without one the resource is not found.
    [[nodiscard]] static bool UsesDefaultEntry(EngineKind archEngine, int openvinoStatus);

    // Copies of both maps, for tools that explain a catalogue.
    // Ordered by name; looked up by any string type without making a
    // std::string.
    using EntryMap = std::map<std::string, ResourceEntry, std::less<>>;
    struct Contents {
        EntryMap archEntries;
        EntryMap defaultEntries;
    };
    Contents contents() const OVRA_EXCLUDES(catalogLock);

    std::string architectureKey() const OVRA_EXCLUDES(catalogLock);
    std::string platformKey() const OVRA_EXCLUDES(catalogLock);
    bool isInitialized() const { return initialized.load(); }

private:
    // Names catalogLock in the manager's lock order.
    friend class OvraResourceManager;

    CatalogResult parse(const char* jsonText, size_t size, QByteArray* releaseAfterParse) OVRA_EXCLUDES(catalogLock);
    static CatalogRule ParseEntry(const Json::Value& value, EntryVerdict& verdict);
    static ResourceVerdict VerdictOf(const std::string& name, const Json::Value& resource,
                                     const std::string& platform, const std::string& architecture);
    // Moves the document's entries into the maps, emptying the document.
    void fillFrom(Json::Value& root) OVRA_REQUIRES(catalogLock);
    // The entry FindEntry and ReadEntry answer with; catalogLock held.
    const ResourceEntry* lookUp(std::string_view name) const OVRA_REQUIRES_SHARED(catalogLock);

    mutable OvraReadWriteLock catalogLock;
    EntryMap archEntries OVRA_GUARDED_BY(catalogLock);
    EntryMap defaultEntries OVRA_GUARDED_BY(catalogLock);
    std::string architecture OVRA_GUARDED_BY(catalogLock);
    std::string platform OVRA_GUARDED_BY(catalogLock);
    std::atomic<bool> initialized{false};
};

// The per-user setting "ovradeploy/openvinoStatus" (0 when absent or not a
// number), read through the host's settings.
OVRA_CATALOG_API int ReadOpenvinoStatus();

} // namespace ovra

// Callers name these unqualified.
using ovra::ResourceCatalog;
using ovra::ReadOpenvinoStatus;
