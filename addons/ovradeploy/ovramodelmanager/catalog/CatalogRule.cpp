#include "CatalogRule.h"

#include <json/value.h>

namespace ovra {

const char* catalogRuleCode(CatalogRule rule)
{
    // With no default label here, a compiler that checks enum switches can report a rule that was
    // added without its code.
    switch (rule) {
    case CatalogRule::Stored:
        return "stored";
    case CatalogRule::NotAnObject:
        return "not-an-object";
    case CatalogRule::NoPlatform:
        return "no-platform";
    case CatalogRule::PlatformNotAnObject:
        return "platform-not-an-object";
    case CatalogRule::NoArchitectureEntry:
        return "no-architecture-entry";
    case CatalogRule::EntryNotAnObject:
        return "entry-not-an-object";
    case CatalogRule::EngineMissing:
        return "engine-missing";
    case CatalogRule::RuntimeConfigMissing:
        return "runtimeconfig-missing";
    case CatalogRule::RuntimeConfigNull:
        return "runtimeconfig-null";
    case CatalogRule::ResourceMissing:
        return "resource-missing";
    case CatalogRule::ResourceNull:
        return "resource-null";
    case CatalogRule::ResourceNotAnArray:
        return "resource-not-an-array";
    case CatalogRule::EngineNotAString:
        return "engine-not-a-string";
    case CatalogRule::RuntimeConfigNotAString:
        return "runtimeconfig-not-a-string";
    case CatalogRule::ResourceEmpty:
        return "resource-empty";
    case CatalogRule::ResourceFirstNotAString:
        return "resource-first-not-a-string";
    }
    // Reached only by a value outside the enumerators, such as CatalogRule(99) cast from an int.
    return "unknown";
}

const char* jsonTypeName(const Json::Value& value)
{
    switch (value.type()) {
    case Json::nullValue:
        return "null";
    // JsonCpp types numbers by storage; the three share one text, so 7 and 7.5 read alike.
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
        return "a number";
    case Json::stringValue:
        return "a string";
    case Json::booleanValue:
        return "a boolean";
    case Json::arrayValue:
        return "an array";
    case Json::objectValue:
        return "an object";
    }
    return "unknown";
}

} // namespace ovra
