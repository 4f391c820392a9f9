#include "ResourceCatalog.h"

#include "host/ZPluginsSettings.h"
#include "sync/OvraReadLocker.h"
#include "sync/OvraWriteLocker.h"

#include <QFile>
#include <QTextCodec>
#include <QTextStream>

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <exception>

namespace ovra {

namespace {

const char kDefaultArchitecture[] = "x86";
const char kPlatform[] = "windows";
const char kDefaultEntryKey[] = "default";
constexpr int kUtf8Mib = 106;

// No byte above 0x7F from `from` on; a loop without early exit, which
// compiles to wide steps.
bool isAscii(const QByteArray& bytes, int from)
{
    unsigned char any = 0;
    for (int i = from; i < bytes.size(); ++i)
        any |= static_cast<unsigned char>(bytes[i]);
    return any < 0x80;
}

// jsoncpp's find() takes a range, so keys with any bytes match exactly.
const Json::Value* member(const Json::Value& object, const std::string& key)
{
    if (!object.isObject())
        return nullptr;
    return object.find(key.data(), key.data() + key.size());
}

// Read once per process, by the first lookup that reaches an openvino entry:
// a change of the setting takes effect after a restart. The one-time
// initialisation makes concurrent first callers wait.
int openvinoStatus()
{
    static const int status = ReadOpenvinoStatus();
    return status;
}

} // namespace

int ReadOpenvinoStatus()
{
    zrt::ZPluginsSettings settings(QSettings::UserScope);
    settings.beginGroup(QStringLiteral("ovradeploy"));
    return settings.value(QStringLiteral("openvinoStatus"), 0).toInt();
}

ResourceCatalog::ResourceCatalog()
{
    OvraWriteLocker lock(catalogLock);
    architecture = kDefaultArchitecture;
    platform = kPlatform;
    initialized.store(!architecture.empty() && !platform.empty());
}

void ResourceCatalog::Clear()
{
    OvraWriteLocker lock(catalogLock);
    archEntries.clear();
    defaultEntries.clear();
}

void ResourceCatalog::SetArchitectureKey(const std::string& key)
{
    OvraWriteLocker lock(catalogLock);
    architecture = key;
}

std::string ResourceCatalog::architectureKey() const
{
    OvraReadLocker lock(catalogLock);
    return architecture;
}

ResourceCatalog::Contents ResourceCatalog::contents() const
{
    OvraReadLocker lock(catalogLock);
    return Contents{archEntries, defaultEntries};
}

std::string ResourceCatalog::platformKey() const
{
    OvraReadLocker lock(catalogLock);
    return platform;
}

bool ResourceCatalog::UsesDefaultEntry(EngineKind archEngine, int openvinoStatus)
{
    // Status 1 switches openvino resources to their "default" entry, and only
    // to it.
    return archEngine == EngineKind::Openvino && openvinoStatus == 1;
}

bool ResourceCatalog::FindEntry(const std::string& name, ResourceEntry& out)
{
    OvraReadLocker lock(catalogLock);
    const ResourceEntry* entry = lookUp(name);
    if (!entry)
        return false;
    out = *entry;
    return true;
}

const ResourceEntry* ResourceCatalog::lookUp(std::string_view name) const
{
    const auto arch = archEntries.find(name);
    if (arch == archEntries.end())
        return nullptr;
    // Only an openvino entry reads the status, so that lookups of other
    // engines leave it unread until one is asked for.
    if (arch->second.engine != EngineKind::Openvino || !UsesDefaultEntry(arch->second.engine, openvinoStatus()))
        return &arch->second;
    const auto fallback = defaultEntries.find(name);
    return fallback == defaultEntries.end() ? nullptr : &fallback->second;
}

CatalogResult ResourceCatalog::ReadConfigFile(std::string& text, const QString& folder) const
{
    if (!initialized.load())
        return CatalogResult::Unavailable;
    const QString path = folder.isEmpty() ? QStringLiteral("config.json") : folder + QStringLiteral("/config.json");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return CatalogResult::Unavailable;
    // The usual file is Base64 text: plain ASCII, perhaps after a UTF-8
    // byte-order mark, which the text stream below would hand back unchanged
    // but for dropping the mark and every '\r' (text mode). Such a file is
    // taken as it is, without the stream's two conversions of the whole file
    // (to UTF-16 and back); any other goes through the stream. The stream
    // honours a mark whatever the locale; the plain text reads the same only
    // under a UTF-8 locale.
    const QByteArray raw = file.readAll();
    static const char kUtf8Mark[] = "\xEF\xBB\xBF";
    const int mark = raw.startsWith(kUtf8Mark) ? int(sizeof kUtf8Mark - 1) : 0;
    const QTextCodec* codec = QTextCodec::codecForLocale();
    if ((mark > 0 || (codec && codec->mibEnum() == kUtf8Mib)) && isAscii(raw, mark)) {
        text.assign(raw.constData() + mark, size_t(raw.size() - mark));
        if (text.find('\r') != std::string::npos)
            text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return CatalogResult::Ok;
    }
    file.close();
    // The bytes already read, through a text-mode buffer: the same decoding
    // and line-end translation as reading the file itself in text mode.
    QTextStream stream(raw, QIODevice::ReadOnly | QIODevice::Text);
    text = stream.readAll().toStdString();
    return CatalogResult::Ok;
}

/*
 * The catalogue document (decrypted config.json), JSON with comments:
 *
 *   {
 *     "<resource name>": {
 *       "<platform>": {                      // "windows"
 *         "<architecture>": <entry>,         // "x86" unless the host chose another
 *         "default": <entry>                 // optional, read only after the above
 *       }
 *     }
 *   }
 *   <entry> = { "engine": "tflite" | "tnn" | "ncnn" | "openvino" | other (taken as tflite),
 *               "runtimeconfig": "<file in runconfig/>",
 *               "resource": ["<package>", ...] }   // read up to the first non-string
 *
 * Unknown keys are ignored at every level. A resource without a valid entry
 * for the architecture is skipped whole; an invalid "default" entry is
 * skipped alone. Members are visited in ascending byte order of their names.
 * An entry is checked for the presence of its three members first, then for
 * their types, then for a first package (CatalogRule lists the rules in that
 * order).
 */
CatalogResult ResourceCatalog::ParseCatalog(const std::string& jsonText)
{
    return parse(jsonText.data(), jsonText.size(), nullptr);
}

CatalogResult ResourceCatalog::ParseOwnedCatalog(QByteArray&& jsonText)
{
    QByteArray text = std::move(jsonText);
    return parse(text.constData(), size_t(text.size()), &text);
}

CatalogResult ResourceCatalog::parse(const char* jsonText, size_t size, QByteArray* releaseAfterParse)
{
    if (!initialized.load())
        return CatalogResult::Unavailable;
    Json::Value root;
    const CatalogResult read = ReadDocument(jsonText, size, root);
    // The document holds everything now: the text goes before the entries
    // are made, so that the two are never in memory together.
    if (releaseAfterParse)
        *releaseAfterParse = QByteArray();
    if (read != CatalogResult::Ok)
        return read;
    OvraWriteLocker lock(catalogLock);
    fillFrom(root);
    return CatalogResult::Ok;
}

CatalogResult ResourceCatalog::ReadDocument(const char* jsonText, size_t size, Json::Value& root, std::string* error)
{
    auto refuse = [error](const std::string& why) {
        if (error)
            *error = why;
        return CatalogResult::BadContent;
    };
    if (size == 0)
        return refuse("the document is empty");
    try {
        // The reader in its default configuration: comments allowed, a nesting
        // limit it enforces by throwing. It reads the text in place, without
        // a copy of its own.
        Json::Reader reader;
        if (!reader.parse(jsonText, jsonText + size, root, true)) {
            if (!error)
                return CatalogResult::BadContent;
            // Structured errors, with the line counted here: the reader's own
            // formatted messages over-read on some inputs (e.g. ending in '\r').
            const std::vector<Json::Reader::StructuredError> errors = reader.getStructuredErrors();
            if (errors.empty())
                return refuse("not JSON");
            const auto offset = static_cast<size_t>(std::max<ptrdiff_t>(0, errors.front().offset_start));
            const std::string before(jsonText, std::min(offset, size));
            const size_t lineStart = before.find_last_of('\n');
            const long line = 1 + static_cast<long>(std::count(before.begin(), before.end(), '\n'));
            const long column =
                1 + static_cast<long>(lineStart == std::string::npos ? before.size() : before.size() - lineStart - 1);
            return refuse("not JSON: line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                          QString::fromStdString(errors.front().message).simplified().toStdString());
        }
    } catch (const std::exception& e) {
        return refuse(std::string("not JSON: ") + e.what());
    }
    if (!root.isObject())
        return refuse(std::string("the document's root is ") + jsonTypeName(root) + ", not an object");
    return CatalogResult::Ok;
}

std::vector<ResourceVerdict> ResourceCatalog::Explain(const Json::Value& root) const
{
    std::string platformKey;
    std::string architectureKey;
    {
        OvraReadLocker lock(catalogLock);
        platformKey = platform;
        architectureKey = architecture;
    }
    std::vector<ResourceVerdict> out;
    for (auto it = root.begin(); it != root.end(); ++it) {
        ResourceVerdict v = VerdictOf(it.name(), *it, platformKey, architectureKey);
        // Only for tools: path queries check the name of the entry they answer with.
        if (v.stored())
            v.entry.runConfigProblem = RunConfigName::check(v.entry.entry.runtimeConfig);
        if (v.defaultState == DefaultEntryState::Stored)
            v.defaultEntry.runConfigProblem = RunConfigName::check(v.defaultEntry.entry.runtimeConfig);
        out.push_back(std::move(v));
    }
    return out;
}

void ResourceCatalog::fillFrom(Json::Value& root)
{
    // Each member leaves the document once it is read: the entries reuse the
    // memory the document gives back, so that the two are never whole in
    // memory together.
    while (!root.empty()) {
        const auto it = root.begin();
        const std::string name = it.name();
        ResourceVerdict v = VerdictOf(name, *it, platform, architecture);
        if (v.stored()) {
            // Members come in ascending byte order, the maps' own order: each
            // goes in at the end, without a search.
            archEntries.emplace_hint(archEntries.end(), name, std::move(v.entry.entry));
            if (v.defaultState == DefaultEntryState::Stored) {
                v.defaultEntry.entry.name = name;
                defaultEntries.emplace_hint(defaultEntries.end(), name, std::move(v.defaultEntry.entry));
            }
        }
        Json::Value read;
        root.removeMember(name.data(), name.data() + name.size(), &read);
    }
}

// The rules of one resource, which both storing and explaining use.
ResourceVerdict ResourceCatalog::VerdictOf(const std::string& name, const Json::Value& resource,
                                           const std::string& platform, const std::string& architecture)
{
    ResourceVerdict v;
    const Json::Value* platformObject = member(resource, platform);
    const Json::Value* archValue = nullptr;
    if (!resource.isObject()) {
        v.rule = CatalogRule::NotAnObject;
        v.offending = &resource;
    } else if (!platformObject) {
        v.rule = CatalogRule::NoPlatform;
    } else if (!platformObject->isObject()) {
        v.rule = CatalogRule::PlatformNotAnObject;
        v.offending = platformObject;
    } else if (!(archValue = member(*platformObject, architecture))) {
        v.rule = CatalogRule::NoArchitectureEntry;
        v.offending = platformObject;
    } else {
        v.rule = ParseEntry(*archValue, v.entry);
    }
    v.entry.entry.name = name; // also the name of a resource that is not stored
    if (v.stored()) {
        v.defaultState = DefaultEntryState::Absent;
        if (const Json::Value* defaultValue = member(*platformObject, kDefaultEntryKey)) {
            v.defaultState = ParseEntry(*defaultValue, v.defaultEntry) == CatalogRule::Stored ? DefaultEntryState::Stored
                                                                                              : DefaultEntryState::Invalid;
        }
    }
    return v;
}

CatalogRule ResourceCatalog::ParseEntry(const Json::Value& value, EntryVerdict& verdict)
{
    auto decide = [&verdict](CatalogRule rule, const Json::Value* offending) {
        verdict.rule = rule;
        verdict.offending = offending;
        return rule;
    };
    if (!value.isObject())
        return decide(CatalogRule::EntryNotAnObject, &value);
    const Json::Value* engine = member(value, "engine");
    if (!engine)
        return decide(CatalogRule::EngineMissing, nullptr);
    const Json::Value* runtimeConfig = member(value, "runtimeconfig");
    if (!runtimeConfig)
        return decide(CatalogRule::RuntimeConfigMissing, nullptr);
    if (runtimeConfig->isNull())
        return decide(CatalogRule::RuntimeConfigNull, runtimeConfig);
    const Json::Value* resource = member(value, "resource");
    if (!resource)
        return decide(CatalogRule::ResourceMissing, nullptr);
    if (resource->isNull())
        return decide(CatalogRule::ResourceNull, resource);
    if (!resource->isArray())
        return decide(CatalogRule::ResourceNotAnArray, resource);
    if (!engine->isString())
        return decide(CatalogRule::EngineNotAString, engine);
    if (!runtimeConfig->isString())
        return decide(CatalogRule::RuntimeConfigNotAString, runtimeConfig);
    if (resource->empty())
        return decide(CatalogRule::ResourceEmpty, resource);
    if (!(*resource)[0].isString())
        return decide(CatalogRule::ResourceFirstNotAString, &(*resource)[0]);

    ResourceEntry& entry = verdict.entry;
    entry.engine = engineKindFromName(engine->asString(), &verdict.knownEngine);
    if (!verdict.knownEngine)
        verdict.engineName = engine->asString();
    entry.runtimeConfig = runtimeConfig->asString();
    verdict.listedPackages = resource->size();
    entry.packages.reserve(resource->size());
    for (const Json::Value& package : *resource) {
        if (!package.isString()) {
            verdict.firstIgnoredPackage = &package;
            break;
        }
        entry.packages.push_back(package.asString());
    }
    return decide(CatalogRule::Stored, nullptr);
}

} // namespace ovra
