// ParseCatalog on the input as decrypted catalogue text, under the default
// architecture key and under another one. Guards: no crash, leak or hang; a
// refused text leaves the catalogue empty; every stored entry can be found
// again by its name, has at least one package and a run configuration; a
// "default" entry exists only beside an architecture entry. jsoncpp is not
// instrumented: its reader, configured as ParseCatalog configures it, also
// reads the input from against an inaccessible page, so that a read past the
// end faults; and the error-message functions, which do read past the end of
// some texts, are tripwires here (JsonErrorTripwire.cpp).
#include "FuzzSupport.h"
#include "GuardedBytes.h"

#include "catalog/ResourceCatalog.h"

#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace {

void check(const std::string& text, const char* architecture)
{
    using ovrafuzz::require;
    ResourceCatalog catalog;
    if (architecture)
        catalog.SetArchitectureKey(architecture);
    const CatalogResult result = catalog.ParseCatalog(text);
    require(result == CatalogResult::Ok || result == CatalogResult::BadContent, "unexpected result");
    const ResourceCatalog::Contents contents = catalog.contents();
    if (result != CatalogResult::Ok) {
        require(contents.archEntries.empty() && contents.defaultEntries.empty(), "refused text left entries");
        return;
    }
    for (const auto& [name, entry] : contents.archEntries) {
        require(entry.name == name, "entry stored under another name");
        require(!entry.packages.empty(), "entry without packages");
        ResourceEntry found;
        // The openvino switch is off in the private settings: every entry is found as stored.
        require(catalog.FindEntry(name, found), "stored entry not found");
        require(found.packages == entry.packages && found.runtimeConfig == entry.runtimeConfig,
                "found entry differs from the stored one");
    }
    for (const auto& [name, entry] : contents.defaultEntries) {
        require(contents.archEntries.count(name) == 1, "default entry without an architecture entry");
        require(!entry.packages.empty(), "default entry without packages");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ovrafuzz::setUpPrivateSettings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ovrafuzz::GuardedBytes guarded(1 << 20);
    const QByteArray bytes = guarded.place(data, size);
    try {
        Json::Reader reader;
        Json::Value root;
        (void)reader.parse(bytes.constData(), bytes.constData() + bytes.size(), root, true);
    } catch (const std::exception&) {
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(text, nullptr);
    check(text, "arm64");
    return 0;
}
