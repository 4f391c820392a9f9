/*
 * Turns catalogue text into one verdict per resource, with a code and a sentence for the rule that
 * rejects it. parseDocument delivers an object root; explain walks its members, hands the
 * architecture and "default" entries to checkEntry, and lets lookup combine the two for
 * openvinoStatus 0 and 1. The functions share no changing state, and a verdict carries its own
 * strings instead of pointing into the document. The order of the checks decides which rule is
 * reported when several fail, so moving one changes the codes people see.
 */
#include "CatalogRules.h"

#include "catalog/RunConfigName.h"

#include <algorithm>
#include <json/reader.h>
#include <json/value.h>

#include <exception>
#include <string>
#include <vector>

namespace {

// Fixed, whatever system the tool runs on: explain reads only what a resource has below this key.
const char kPlatform[] = "windows";
const char kDefaultKey[] = "default";

// Exact-byte member lookup, as the loader does it.
const Json::Value* member(const Json::Value& object, const std::string& key)
{
    // JsonCpp's find accepts only objects and null, so other types are answered here. A null
    // pointer means that the member is absent; a member whose value is JSON null comes back as a
    // valid pointer, and checkEntry relies on that to tell "missing" from "null".
    if (!object.isObject())
        return nullptr;
    // Passing both ends of the key compares its full length, even with a zero byte inside.
    return object.find(key.data(), key.data() + key.size());
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// Leaves valid at false and the entry unfilled, so only rule and message carry meaning in the
// result.
CatalogRules::EntryVerdict failed(const char* rule, const QString& message)
{
    CatalogRules::EntryVerdict v;
    v.rule = QLatin1String(rule);
    v.message = message;
    return v;
}

// Worded to fit sentences such as "the entry is %1, not an object". The three JsonCpp number types
// read the same, since a catalogue author sees no difference between them.
QString typeName(const Json::Value& v)
{
    switch (v.type()) {
    case Json::nullValue:
        return QStringLiteral("null");
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
        return QStringLiteral("a number");
    case Json::stringValue:
        return QStringLiteral("a string");
    case Json::booleanValue:
        return QStringLiteral("a boolean");
    case Json::arrayValue:
        return QStringLiteral("an array");
    case Json::objectValue:
        return QStringLiteral("an object");
    }
    return QStringLiteral("unknown");
}

} // namespace

const char* CatalogRules::platformKey() { return kPlatform; }

QString CatalogRules::engineName(EngineKind kind)
{
    // Searches the name table backwards, from kind to name; if two names shared a kind, the first
    // in the table's order would answer. A kind without a name reads as "tflite", in line with
    // checkEntry's warning for unknown engine names.
    for (const auto& [name, k] : EngineKindByName) {
        if (k == kind)
            return q(name);
    }
    return QStringLiteral("tflite");
}

// On false, *root may already hold a value, for example the array of a document whose root is an
// array, so callers must go by the result.
bool CatalogRules::parseDocument(const std::string& text, Json::Value* root, QString* error)
{
    if (text.empty()) {
        *error = QStringLiteral("the document is empty");
        return false;
    }
    // JsonCpp reports some failures by exception instead of by result, such as nesting beyond its
    // depth limit. The handler turns those into the same false with a reason.
    try {
        Json::Reader reader; // the loader's reader: comments allowed
        if (!reader.parse(text.data(), text.data() + text.size(), *root, true)) {
            // Structured errors, with the line counted here: the reader's own
            // formatted messages over-read on some inputs (e.g. ending in '\r').
            const std::vector<Json::Reader::StructuredError> errors = reader.getStructuredErrors();
            if (errors.empty()) {
                *error = QStringLiteral("not JSON");
                return false;
            }
            // The reported offset is held between 0 and the text's length, so the prefix taken
            // below is valid for whatever position the reader gives.
            const auto offset = static_cast<size_t>(std::max<ptrdiff_t>(0, errors.front().offset_start));
            const std::string before = text.substr(0, std::min(offset, text.size()));
            const size_t lineStart = before.find_last_of('\n');
            const long line = 1 + static_cast<long>(std::count(before.begin(), before.end(), '\n'));
            const long column =
                1 + static_cast<long>(lineStart == std::string::npos ? before.size() : before.size() - lineStart - 1);
            *error = QStringLiteral("not JSON: line %1, column %2: %3")
                         .arg(line)
                         .arg(column)
                         .arg(QString::fromStdString(errors.front().message).simplified());
            return false;
        }
    } catch (const std::exception& e) {
        *error = QStringLiteral("not JSON: ") + QString::fromLocal8Bit(e.what());
        return false;
    }
    // The reader also accepts a bare array or value as a root, so this needs a test of its own.
    if (!root->isObject()) {
        *error = QStringLiteral("the document's root is %1, not an object").arg(typeName(*root));
        return false;
    }
    return true;
}

// Reports one rule, the first that fails. For {"engine": 5} that is "runtimeconfig-missing",
// because the type of "engine" is looked at only after all three members were found. A null
// "engine" has no rule of its own and ends as "engine-not-a-string".
CatalogRules::EntryVerdict CatalogRules::checkEntry(const Json::Value& value)
{
    // The loader's order: presence of the three members first, then types,
    // then the package list.
    if (!value.isObject())
        return failed("entry-not-an-object", QStringLiteral("the entry is %1, not an object").arg(typeName(value)));
    const Json::Value* engine = member(value, "engine");
    if (!engine)
        return failed("engine-missing", QStringLiteral("\"engine\" is missing"));
    const Json::Value* runtimeConfig = member(value, "runtimeconfig");
    if (!runtimeConfig)
        return failed("runtimeconfig-missing", QStringLiteral("\"runtimeconfig\" is missing"));
    if (runtimeConfig->isNull())
        return failed("runtimeconfig-null", QStringLiteral("\"runtimeconfig\" is null"));
    const Json::Value* resource = member(value, "resource");
    if (!resource)
        return failed("resource-missing", QStringLiteral("\"resource\" is missing"));
    if (resource->isNull())
        return failed("resource-null", QStringLiteral("\"resource\" is null"));
    if (!resource->isArray())
        return failed("resource-not-an-array",
                      QStringLiteral("\"resource\" is %1, not an array").arg(typeName(*resource)));
    if (!engine->isString())
        return failed("engine-not-a-string", QStringLiteral("\"engine\" is %1, not a string").arg(typeName(*engine)));
    if (!runtimeConfig->isString())
        return failed("runtimeconfig-not-a-string",
                      QStringLiteral("\"runtimeconfig\" is %1, not a string").arg(typeName(*runtimeConfig)));
    // Must come before the look at element 0: reading past the end of a const JsonCpp array gives
    // null, and an empty list would then be reported as one that starts with null.
    if (resource->empty())
        return failed("resource-empty", QStringLiteral("\"resource\" is an empty array"));
    if (!(*resource)[0].isString())
        return failed("resource-first-not-a-string",
                      QStringLiteral("the first element of \"resource\" is %1, not a string").arg(typeName((*resource)[0])));

    // From here on the entry counts as valid. What follows adds warnings and errors but never
    // clears valid, which explain uses to mark the resource as stored.
    EntryVerdict v;
    v.valid = true;
    const std::string engineText = engine->asString();
    v.entry.engine = engineKindFromName(engineText);
    // engineKindFromName has already answered with a kind, so the table is searched again to tell
    // a written "tflite" from the fallback.
    if (EngineKindByName.find(engineText) == EngineKindByName.end())
        v.warnings.append(QStringLiteral("engine \"%1\" is not a known engine and is taken as tflite").arg(q(engineText)));
    v.entry.runtimeConfig = runtimeConfig->asString();
    // Element 0 is known to be a string, so a valid entry has at least one package. With ["a", 7,
    // "b"] the list becomes just a, and the warning names element 1 and the count 3 - 1 = 2, which
    // includes the 7 itself.
    for (Json::ArrayIndex i = 0; i < resource->size(); ++i) {
        const Json::Value& package = (*resource)[i];
        if (!package.isString()) {
            v.warnings.append(QStringLiteral("\"resource\" element %1 is %2: the list ends before it, %3 later "
                                             "element(s) ignored")
                                  .arg(i)
                                  .arg(typeName(package))
                                  .arg(resource->size() - i));
            break;
        }
        v.entry.packages.push_back(package.asString());
    }
    if (v.entry.runtimeConfig.empty())
        v.warnings.append(QStringLiteral("\"runtimeconfig\" is an empty string"));
    // Runs for an empty name as well, so such an entry can carry an error besides the warning
    // above.
    const RunConfigName::Problem unsafe = RunConfigName::check(v.entry.runtimeConfig);
    if (unsafe != RunConfigName::Problem::None)
        v.errors.append(RunConfigName::code(unsafe) + QStringLiteral(": ") + RunConfigName::describe(unsafe)
                        + QStringLiteral("; the path query answers false"));
    return v;
}

// Null pointers stand for entries that are not stored. Without an architecture entry the answer is
// "not found" even if a "default" entry is given. When found is false, the entry in the result is
// left unfilled.
CatalogRules::Lookup CatalogRules::lookup(const ResourceEntry* archEntry, const ResourceEntry* defaultEntry,
                                          int openvinoStatus)
{
    Lookup l;
    if (!archEntry) {
        l.message = QStringLiteral("not found: the resource is not stored");
        return l;
    }
    // Only the value 1 triggers the replacement; any other status acts like 0. A tnn entry is
    // therefore returned under both, while an openvino entry is returned under 0 and replaced
    // under 1.
    if (archEntry->engine != EngineKind::Openvino || openvinoStatus != 1) {
        l.found = true;
        l.entry = *archEntry;
        l.message = QStringLiteral("the architecture entry");
        return l;
    }
    if (!defaultEntry) {
        l.message = QStringLiteral("not found: an openvino entry under openvinoStatus 1 needs a valid \"default\" entry");
        return l;
    }
    // The engine of the "default" entry is not looked at, so it answers even when it is an
    // openvino entry itself.
    l.found = true;
    l.fromDefault = true;
    l.entry = *defaultEntry;
    l.message = QStringLiteral("the \"default\" entry (openvino entry replaced under openvinoStatus 1)");
    return l;
}

// A root that is not an object gives an empty list, the same as an object without members;
// parseDocument is where the two are told apart.
std::vector<CatalogRules::ResourceVerdict> CatalogRules::explain(const Json::Value& root, const std::string& architecture)
{
    std::vector<ResourceVerdict> out;
    if (!root.isObject())
        return out;
    const std::string platform = kPlatform;
    for (auto it = root.begin(); it != root.end(); ++it) {
        ResourceVerdict r;
        r.name = it.name();
        const Json::Value& resource = *it;
        // Works on the r of the current round by reference, so it may be called only before r is
        // moved into the list.
        auto skip = [&r](const QString& rule, const QString& message) {
            r.stored = false;
            r.rule = rule;
            r.message = message;
        };
        // Each branch relies on the ones before it. Without this first test a resource that is a
        // string would be reported as "no-platform", since member answers null for anything but an
        // object.
        if (!resource.isObject()) {
            skip(QStringLiteral("not-an-object"), QStringLiteral("the resource is %1, not an object").arg(typeName(resource)));
        } else if (!member(resource, platform)) {
            skip(QStringLiteral("no-platform"), QStringLiteral("no \"%1\" object").arg(q(platform)));
        } else if (!member(resource, platform)->isObject()) {
            skip(QStringLiteral("platform-not-an-object"),
                 QStringLiteral("\"%1\" is %2, not an object").arg(q(platform), typeName(*member(resource, platform))));
        } else {
            const Json::Value& platformObject = *member(resource, platform);
            const Json::Value* archValue = member(platformObject, architecture);
            if (!archValue) {
                // The keys that do exist go into the message, so a misspelt architecture shows up.
                // A resource with nothing but a "default" entry ends here too and is skipped.
                QStringList present;
                for (const std::string& key : platformObject.getMemberNames())
                    present.append(QLatin1Char('"') + q(key) + QLatin1Char('"'));
                skip(QStringLiteral("no-architecture-entry"),
                     QStringLiteral("no entry for architecture \"%1\" (entries: %2)")
                         .arg(q(architecture), present.isEmpty() ? QStringLiteral("none") : present.join(QStringLiteral(", "))));
            } else {
                r.entry = checkEntry(*archValue);
                if (!r.entry.valid) {
                    // The entry's rule becomes the resource's rule. defaultState stays NotRead, as
                    // the "default" entry is not examined in this case.
                    skip(r.entry.rule, QStringLiteral("the \"%1\" entry is invalid: %2").arg(q(architecture), r.entry.message));
                } else {
                    r.stored = true;
                    // checkEntry sees only the entry's value, not the key it belongs to, so the
                    // name is filled in here and again for the "default" entry.
                    r.entry.entry.name = r.name;
                    if (const Json::Value* def = member(platformObject, kDefaultKey)) {
                        r.defaultEntry = checkEntry(*def);
                        if (r.defaultEntry.valid) {
                            r.defaultState = DefaultState::Stored;
                            r.defaultEntry.entry.name = r.name;
                        } else {
                            // A bad "default" entry costs only itself: the resource stays stored,
                            // with a warning.
                            r.defaultState = DefaultState::Invalid;
                            r.warnings.append(QStringLiteral("the \"default\" entry is invalid and skipped: ") +
                                              r.defaultEntry.message);
                        }
                    } else {
                        r.defaultState = DefaultState::Absent;
                    }
                }
            }
        }
        // Both pointers lead into r and are used up by the lookups below, which copy the entry,
        // before r is moved away.
        const ResourceEntry* arch = r.stored ? &r.entry.entry : nullptr;
        const ResourceEntry* def = r.defaultState == DefaultState::Stored ? &r.defaultEntry.entry : nullptr;
        // Both statuses are worked out because the document alone does not tell which one the host
        // has set.
        for (int status = 0; status < 2; ++status)
            r.lookup[status] = lookup(arch, def, status);
        // Status 0 finds each stored resource, so only the answer for status 1 can be missing
        // here.
        if (r.stored && !r.lookup[1].found)
            r.warnings.append(QStringLiteral("with openvinoStatus 1 the resource is not found: an openvino entry needs "
                                             "a valid \"default\" entry then"));
        out.push_back(std::move(r));
    }
    return out;
}
