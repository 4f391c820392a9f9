// The catalogue's verdicts (ResourceCatalog::Explain) in words, for lint and
// for the explanations of the host commands: why a resource or entry is not
// stored, what is odd about one that is, and what a lookup answers under
// each openvino status. The rules themselves are the catalogue's; this only
// renders their reasons. Plain synchronous class; any thread.
#pragma once

#include "catalog/CatalogVerdict.h"

#include <QString>
#include <QStringList>

namespace Json {
class Value;
}

class VerdictText {
public:
    // What FindEntry answers for one openvino status.
    struct Lookup {
        bool found = false;
        bool fromDefault = false; // the "default" entry answered
        ResourceEntry entry;
        QString message;
    };

    // Why `entry` is not stored; empty when it is.
    [[nodiscard]] static QString entryProblem(const EntryVerdict& entry);
    // Why the resource is not stored, for `architecture` on `platform`;
    // empty when it is.
    [[nodiscard]] static QString resourceProblem(const ResourceVerdict& verdict, const std::string& platform,
                                                 const std::string& architecture);

    // Why the path query refuses a stored entry: "<code>: <message>".
    [[nodiscard]] static QStringList entryErrors(const EntryVerdict& entry);
    // What is probably not meant in a stored entry.
    [[nodiscard]] static QStringList entryWarnings(const EntryVerdict& entry);
    // The same for the resource: an invalid "default" entry, and not found
    // under openvino status 1.
    [[nodiscard]] static QStringList resourceWarnings(const ResourceVerdict& verdict);

    // What a lookup answers for the resource under `openvinoStatus`.
    [[nodiscard]] static Lookup lookup(const ResourceVerdict& verdict, int openvinoStatus);

    // "null", "a number", "an object", ...
    [[nodiscard]] static QString typeName(const Json::Value& value);
};
