// What the loader makes of each resource of a catalogue document, and why:
// produced by the same pass that fills the catalogue (ResourceCatalog::Explain),
// for tools that explain a document. The pointers lead into the parsed
// document the verdicts were made from and live as long as it does. Plain
// values; any thread.
#pragma once

#include "CatalogRule.h"
#include "ResourceEntry.h"
#include "RunConfigName.h"

#include <string>

namespace Json {
class Value;
}

namespace ovra {

// One entry object (the architecture's or "default").
struct EntryVerdict {
    CatalogRule rule = CatalogRule::Stored;
    // The value that broke `rule`: the entry, or its member of the wrong type
    // (for ResourceFirstNotAString, the first element). Null when stored or
    // when the rule is about a missing member.
    const Json::Value* offending = nullptr;
    ResourceEntry entry;     // what the loader stores, when stored
    // False when the engine name (then in engineName) is outside the table
    // and taken as tflite.
    bool knownEngine = true;
    std::string engineName;
    // The package list is read up to its first non-string element: that
    // element, and how many the list holds in all. Null when every one was read.
    const Json::Value* firstIgnoredPackage = nullptr;
    unsigned listedPackages = 0;
    // Stored, but the path query refuses the run-configuration name.
    RunConfigName::Problem runConfigProblem = RunConfigName::Problem::None;

    bool stored() const { return rule == CatalogRule::Stored; }
};

enum class DefaultEntryState : int {
    NotRead = 0, // the resource was skipped before its "default" entry is read
    Absent = 1,
    Stored = 2,
    Invalid = 3, // skipped alone; the architecture entry stays
};

struct ResourceVerdict {
    // Stored, a rule about the resource, or the rule the architecture entry broke.
    CatalogRule rule = CatalogRule::Stored;
    // For a rule about the resource: the resource's value (NotAnObject) or
    // its platform member (PlatformNotAnObject, NoArchitectureEntry).
    const Json::Value* offending = nullptr;
    EntryVerdict entry; // the architecture entry, when there is one; its name is the resource's
    DefaultEntryState defaultState = DefaultEntryState::NotRead;
    EntryVerdict defaultEntry; // meaningful when defaultState is Stored or Invalid

    bool stored() const { return rule == CatalogRule::Stored; }
    const std::string& name() const { return entry.entry.name; }
};

} // namespace ovra

// Callers name these unqualified.
using ovra::EntryVerdict;
using ovra::DefaultEntryState;
using ovra::ResourceVerdict;
