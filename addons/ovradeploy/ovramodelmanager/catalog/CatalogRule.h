// Why the loader does not store a resource or an entry: one reason for each
// rule of the catalogue document (written above ResourceCatalog::ParseCatalog),
// in the order the loader applies them, and a stable code for each, which
// tools print. Plain values; any thread.
#pragma once

#include "CatalogGlobal.h"

namespace Json {
class Value;
}

namespace ovra {

enum class CatalogRule : int {
    Stored = 0, // every rule held

    // The resource around the entries.
    NotAnObject,         // the resource's value is not an object
    NoPlatform,          // it has no member for the platform
    PlatformNotAnObject, // the platform's member is not an object
    NoArchitectureEntry, // the platform object has no member for the architecture

    // An entry (the architecture's or "default"): presence before types.
    EntryNotAnObject,
    EngineMissing,
    RuntimeConfigMissing,
    RuntimeConfigNull,
    ResourceMissing,
    ResourceNull,
    ResourceNotAnArray,
    EngineNotAString,
    RuntimeConfigNotAString,
    ResourceEmpty,
    ResourceFirstNotAString,

    // A new rule goes here, with its code in CatalogRule.cpp.
};

// "no-platform", "resource-empty", ...; "stored" for Stored. Never null.
[[nodiscard]] OVRA_CATALOG_API const char* catalogRuleCode(CatalogRule rule);

// "null", "a number", "a string", "a boolean", "an array" or "an object":
// the type of a value a rule is about, for people.
[[nodiscard]] OVRA_CATALOG_API const char* jsonTypeName(const Json::Value& value);

} // namespace ovra

// Callers name these unqualified.
using ovra::CatalogRule;
using ovra::catalogRuleCode;
using ovra::jsonTypeName;
