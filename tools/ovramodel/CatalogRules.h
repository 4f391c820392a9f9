// Explains a catalogue document the way the component's loader reads it
// (ResourceCatalog::ParseCatalog): for every resource, whether it is stored
// for a platform and architecture and, if not, which rule skipped it; the
// state of its "default" entry; and what a lookup returns under each
// openvino status (status 1 replaces an openvino entry by the resource's
// "default" entry, and finds nothing without one).
//
// These rules restate the loader's, so that people get reasons where the
// loader only keeps or skips; the lint command checks in every run that the
// two agree on what is stored. Plain synchronous class; any thread.
#pragma once

#include "catalog/ResourceEntry.h"

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace Json {
class Value;
}

class CatalogRules {
public:
    // One entry object (the architecture's or "default").
    struct EntryVerdict {
        bool valid = false;
        QString rule;    // the first rule that failed, as a stable code; empty when valid
        QString message; // the same for people
        ResourceEntry entry;  // what the loader stores, when valid
        QStringList warnings; // valid, but probably not what was meant
        // Stored, but the path query refuses it: "<code>: <message>".
        QStringList errors;
    };

    enum class DefaultState : int {
        NotRead = 0, // the resource was skipped before its "default" entry is read
        Absent = 1,
        Stored = 2,
        Invalid = 3, // skipped alone; the architecture entry stays
    };

    // What FindEntry answers for one openvino status.
    struct Lookup {
        bool found = false;
        bool fromDefault = false; // the "default" entry answered
        ResourceEntry entry;
        QString message;
    };

    struct ResourceVerdict {
        std::string name;
        bool stored = false;
        // Why it is not stored, empty when stored: a resource rule
        // (not-an-object, no-platform, platform-not-an-object,
        // no-architecture-entry) or the entry rule that failed.
        QString rule;
        QString message;
        EntryVerdict entry; // the architecture entry, when there is one
        DefaultState defaultState = DefaultState::NotRead;
        EntryVerdict defaultEntry;
        Lookup lookup[2]; // [openvino status 0], [openvino status 1]
        QStringList warnings;
    };

    // The loader's platform key.
    static const char* platformKey();

    // Parses the text as the loader does (JSON with comments). False, with
    // the reason, for empty text, bad JSON or a root that is not an object.
    [[nodiscard]] static bool parseDocument(const std::string& text, Json::Value* root, QString* error);

    [[nodiscard]] static EntryVerdict checkEntry(const Json::Value& value);

    // Every member of `root`, in the loader's order (ascending bytes).
    [[nodiscard]] static std::vector<ResourceVerdict> explain(const Json::Value& root, const std::string& architecture);

    // What FindEntry returns for a stored architecture entry and optional
    // "default" entry, under `openvinoStatus`.
    [[nodiscard]] static Lookup lookup(const ResourceEntry* archEntry, const ResourceEntry* defaultEntry,
                                       int openvinoStatus);

    // "tnn", "openvino", ...
    [[nodiscard]] static QString engineName(EngineKind kind);
};
