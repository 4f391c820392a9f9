/*
 * Turns the catalogue's verdict structures into sentences, without judging any entry itself. The
 * problem functions map the rule that stopped an entry or resource to its reason, and a resource
 * stopped by its architecture entry borrows that entry's reason. The warning functions cover odd
 * but stored data, and resourceWarnings() calls lookup() to find out whether a stored resource
 * would vanish under openvinoStatus 1. Nothing is kept between calls; the texts are built from the
 * verdict passed in, whose pointers to JSON values must still be valid.
 */
#include "VerdictText.h"

#include "catalog/ResourceCatalog.h"

#include <json/value.h>

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A null pointer means there is no value to name, so the sentence reads "missing" in place of a
// type.
QString typeOf(const Json::Value* value)
{
    return value ? VerdictText::typeName(*value) : QStringLiteral("missing");
}

} // namespace

QString VerdictText::typeName(const Json::Value& v) { return QLatin1String(jsonTypeName(v)); }

QString VerdictText::entryProblem(const EntryVerdict& e)
{
    // There is no default label, so a compiler that checks enum switches can point out a newly
    // added rule that has no text here.
    switch (e.rule) {
    case CatalogRule::Stored:
        return QString();
    case CatalogRule::EntryNotAnObject:
        return QStringLiteral("the entry is %1, not an object").arg(typeOf(e.offending));
    case CatalogRule::EngineMissing:
        return QStringLiteral("\"engine\" is missing");
    case CatalogRule::RuntimeConfigMissing:
        return QStringLiteral("\"runtimeconfig\" is missing");
    case CatalogRule::RuntimeConfigNull:
        return QStringLiteral("\"runtimeconfig\" is null");
    case CatalogRule::ResourceMissing:
        return QStringLiteral("\"resource\" is missing");
    case CatalogRule::ResourceNull:
        return QStringLiteral("\"resource\" is null");
    case CatalogRule::ResourceNotAnArray:
        return QStringLiteral("\"resource\" is %1, not an array").arg(typeOf(e.offending));
    case CatalogRule::EngineNotAString:
        return QStringLiteral("\"engine\" is %1, not a string").arg(typeOf(e.offending));
    case CatalogRule::RuntimeConfigNotAString:
        return QStringLiteral("\"runtimeconfig\" is %1, not a string").arg(typeOf(e.offending));
    case CatalogRule::ResourceEmpty:
        return QStringLiteral("\"resource\" is an empty array");
    case CatalogRule::ResourceFirstNotAString:
        return QStringLiteral("the first element of \"resource\" is %1, not a string").arg(typeOf(e.offending));
    case CatalogRule::NotAnObject:
    case CatalogRule::NoPlatform:
    case CatalogRule::PlatformNotAnObject:
    case CatalogRule::NoArchitectureEntry:
        break; // rules of the resource, not of an entry
    }
    // Reached for rules that describe a resource rather than an entry; the rule's code is returned
    // so that the answer is not empty, which would mean "stored".
    return QLatin1String(catalogRuleCode(e.rule));
}

QString VerdictText::resourceProblem(const ResourceVerdict& v, const std::string& platform, const std::string& architecture)
{
    switch (v.rule) {
    case CatalogRule::Stored:
        return QString();
    case CatalogRule::NotAnObject:
        return QStringLiteral("the resource is %1, not an object").arg(typeOf(v.offending));
    case CatalogRule::NoPlatform:
        return QStringLiteral("no \"%1\" object").arg(q(platform));
    case CatalogRule::PlatformNotAnObject:
        return QStringLiteral("\"%1\" is %2, not an object").arg(q(platform), typeOf(v.offending));
    case CatalogRule::NoArchitectureEntry: {
        QStringList present;
        // For this rule the offending value is used as the platform object, and its keys are
        // listed to show which architectures do exist. If it is null or not an object, the text
        // says "none".
        if (v.offending && v.offending->isObject()) {
            for (const std::string& key : v.offending->getMemberNames())
                present.append(QLatin1Char('"') + q(key) + QLatin1Char('"'));
        }
        return QStringLiteral("no entry for architecture \"%1\" (entries: %2)")
            .arg(q(architecture), present.isEmpty() ? QStringLiteral("none") : present.join(QStringLiteral(", ")));
    }
    // The remaining rules concern the architecture entry. For x86 with a number as engine this
    // gives: the "x86" entry is invalid: "engine" is a number, not a string.
    default:
        return QStringLiteral("the \"%1\" entry is invalid: %2").arg(q(architecture), entryProblem(v.entry));
    }
}

QStringList VerdictText::entryErrors(const EntryVerdict& e)
{
    QStringList out;
    // Only a stored entry is examined, since one that is not stored already has its reason from
    // entryProblem(). A stored entry can still carry a name that the path query refuses.
    if (e.stored() && e.runConfigProblem != RunConfigName::Problem::None)
        out.append(RunConfigName::code(e.runConfigProblem) + QStringLiteral(": ") + RunConfigName::describe(e.runConfigProblem)
                   + QStringLiteral("; the path query answers false"));
    return out;
}

QStringList VerdictText::entryWarnings(const EntryVerdict& e)
{
    QStringList out;
    // An entry that was not stored gets no warnings, so its actual problem is not buried under
    // secondary remarks.
    if (!e.stored())
        return out;
    if (!e.knownEngine)
        out.append(QStringLiteral("engine \"%1\" is not a known engine and is taken as tflite").arg(q(e.engineName)));
    if (e.firstIgnoredPackage) {
        // The number of packages read is also the zero-based index of the element that ended the
        // list: after two accepted names the message speaks of element 2.
        const auto read = static_cast<unsigned>(e.entry.packages.size());
        out.append(QStringLiteral("\"resource\" element %1 is %2: the list ends before it, %3 later element(s) ignored")
                       .arg(read)
                       .arg(typeName(*e.firstIgnoredPackage))
                       .arg(e.listedPackages - read));
    }
    if (e.entry.runtimeConfig.empty())
        out.append(QStringLiteral("\"runtimeconfig\" is an empty string"));
    return out;
}

QStringList VerdictText::resourceWarnings(const ResourceVerdict& v)
{
    QStringList out;
    // Invalid is tested rather than "not stored", so a resource that simply has no "default" entry
    // gets no warning here.
    if (v.defaultState == DefaultEntryState::Invalid)
        out.append(QStringLiteral("the \"default\" entry is invalid and skipped: ") + entryProblem(v.defaultEntry));
    // The stored test comes first because lookup() also answers "not found" for a resource that is
    // not stored, which would give a misleading reason. An openvino entry with an invalid
    // "default" entry receives both warnings.
    if (v.stored() && !lookup(v, 1).found)
        out.append(QStringLiteral("with openvinoStatus 1 the resource is not found: an openvino entry needs "
                                  "a valid \"default\" entry then"));
    return out;
}

// Starts from a result that is not found and fills in the entry only on success, so callers must
// check found before they use it.
VerdictText::Lookup VerdictText::lookup(const ResourceVerdict& v, int openvinoStatus)
{
    Lookup l;
    if (!v.stored()) {
        l.message = QStringLiteral("not found: the resource is not stored");
        return l;
    }
    // The catalogue's own function decides this, so the explanation follows the same condition as
    // the catalogue. When it says no, the state of the "default" entry does not matter.
    if (!ResourceCatalog::UsesDefaultEntry(v.entry.entry.engine, openvinoStatus)) {
        l.found = true;
        l.entry = v.entry.entry;
        l.message = QStringLiteral("the architecture entry");
        return l;
    }
    // From here on only the "default" entry can answer. There is no way back to the architecture
    // entry, even though that one is stored.
    if (v.defaultState != DefaultEntryState::Stored) {
        l.message = QStringLiteral("not found: an openvino entry under openvinoStatus 1 needs a valid \"default\" entry");
        return l;
    }
    l.found = true;
    l.fromDefault = true;
    l.entry = v.defaultEntry.entry;
    l.message = QStringLiteral("the \"default\" entry (openvino entry replaced under openvinoStatus 1)");
    return l;
}
