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

// Read once per process: a change of the setting takes effect after a
// restart. The one-time initialisation makes concurrent first callers wait.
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
    {
        OvraWriteLocker lock(catalogLock);
        architecture = kDefaultArchitecture;
        platform = kPlatform;
    }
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
    if (arch->second.engine != EngineKind::Openvino || openvinoStatus() != 1)
        return &arch->second;
    // Status 1 switches openvino resources to their "default" entry, and only
    // to it: without one the resource is not found.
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
    if (size == 0)
        return CatalogResult::BadContent;

    Json::Value root;
    try {
        // The reader in its default configuration: comments allowed, a nesting
        // limit it enforces by throwing. We never ask it for error messages.
        // It reads the text in place, without a copy of its own.
        Json::Reader reader;
        if (!reader.parse(jsonText, jsonText + size, root, true))
            return CatalogResult::BadContent;
    } catch (const std::exception&) {
        return CatalogResult::BadContent;
    }
    // The document holds everything now: the text goes before the entries
    // are made, so that the two are never in memory together.
    if (releaseAfterParse)
        *releaseAfterParse = QByteArray();
    if (!root.isObject())
        return CatalogResult::BadContent;

    OvraWriteLocker lock(catalogLock);
    fillFrom(root);
    return CatalogResult::Ok;
}

void ResourceCatalog::fillFrom(Json::Value& root)
{
    // Each member leaves the document once it is read: the entries reuse the
    // memory the document gives back, so that the two are never whole in
    // memory together.
    while (!root.empty()) {
        const auto it = root.begin();
        const std::string name = it.name();
        fillEntry(name, *it);
        Json::Value read;
        root.removeMember(name.data(), name.data() + name.size(), &read);
    }
}

void ResourceCatalog::fillEntry(const std::string& name, const Json::Value& resource)
{
    const Json::Value* platformObject = member(resource, platform);
    if (!platformObject)
        return;
    const Json::Value* archValue = member(*platformObject, architecture);
    if (!archValue)
        return;
    ResourceEntry entry;
    entry.name = name;
    if (!ParseEntry(*archValue, entry))
        return;
    // Members come in ascending byte order, the maps' own order: each goes
    // in at the end, without a search.
    archEntries.emplace_hint(archEntries.end(), name, std::move(entry));

    if (const Json::Value* defaultValue = member(*platformObject, kDefaultEntryKey)) {
        ResourceEntry fallback;
        fallback.name = name;
        if (ParseEntry(*defaultValue, fallback))
            defaultEntries.emplace_hint(defaultEntries.end(), name, std::move(fallback));
    }
}

bool ResourceCatalog::ParseEntry(const Json::Value& value, ResourceEntry& entry)
{
    const Json::Value* engine = member(value, "engine");
    if (!engine)
        return false;
    const Json::Value* runtimeConfig = member(value, "runtimeconfig");
    if (!runtimeConfig || runtimeConfig->isNull())
        return false;
    const Json::Value* resource = member(value, "resource");
    if (!resource || resource->isNull())
        return false;
    if (!resource->isArray() || !engine->isString() || !runtimeConfig->isString())
        return false;

    entry.engine = engineKindFromName(engine->asString());
    entry.runtimeConfig = runtimeConfig->asString();
    entry.packages.reserve(resource->size());
    for (const Json::Value& package : *resource) {
        if (!package.isString())
            break;
        entry.packages.push_back(package.asString());
    }
    return !entry.packages.empty();
}
