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

// No byte above 0x7F; a loop without early exit, which compiles to wide steps.
bool isAscii(const QByteArray& bytes)
{
    unsigned char any = 0;
    for (const char c : bytes)
        any |= static_cast<unsigned char>(c);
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

bool ResourceCatalog::FindEntry(const std::string& name, ResourceEntry& out)
{
    OvraReadLocker lock(catalogLock);
    const auto arch = archEntries.find(name);
    if (arch == archEntries.end())
        return false;
    if (arch->second.engine != EngineKind::Openvino || openvinoStatus() != 1) {
        out = arch->second;
        return true;
    }
    // Status 1 switches openvino resources to their "default" entry, and only
    // to it: without one the resource is not found.
    const auto fallback = defaultEntries.find(name);
    if (fallback == defaultEntries.end())
        return false;
    out = fallback->second;
    return true;
}

CatalogResult ResourceCatalog::ReadConfigFile(std::string& text, const QString& folder) const
{
    if (!initialized.load())
        return CatalogResult::Unavailable;
    const QString path = folder.isEmpty() ? QStringLiteral("config.json") : folder + QStringLiteral("/config.json");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return CatalogResult::Unavailable;
    // The usual file is Base64 text: plain ASCII, which the UTF-8 text stream
    // below would hand back unchanged but for dropping every '\r' (text
    // mode). Such a file is taken as it is, without the stream's two
    // conversions of the whole file; any other goes through the stream.
    const QByteArray raw = file.readAll();
    const QTextCodec* codec = QTextCodec::codecForLocale();
    if (codec && codec->mibEnum() == kUtf8Mib && isAscii(raw)) {
        text.assign(raw.constData(), size_t(raw.size()));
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
    if (!initialized.load())
        return CatalogResult::Unavailable;
    if (jsonText.empty())
        return CatalogResult::BadContent;

    Json::Value root;
    try {
        // The reader in its default configuration: comments allowed, a nesting
        // limit it enforces by throwing. We never ask it for error messages.
        Json::Reader reader;
        if (!reader.parse(jsonText.data(), jsonText.data() + jsonText.size(), root, true))
            return CatalogResult::BadContent;
    } catch (const std::exception&) {
        return CatalogResult::BadContent;
    }
    if (!root.isObject())
        return CatalogResult::BadContent;

    OvraWriteLocker lock(catalogLock);
    fillFrom(root);
    return CatalogResult::Ok;
}

void ResourceCatalog::fillFrom(const Json::Value& root)
{
    for (auto it = root.begin(); it != root.end(); ++it) {
        const Json::Value* platformObject = member(*it, platform);
        if (!platformObject)
            continue;
        const Json::Value* archValue = member(*platformObject, architecture);
        if (!archValue)
            continue;
        ResourceEntry entry;
        entry.name = it.name();
        if (!ParseEntry(*archValue, entry))
            continue;
        // Members come in ascending byte order, the maps' own order: each
        // goes in at the end, without a search. (The pair copies the key
        // before it takes the entry.)
        const std::string& name = archEntries.emplace_hint(archEntries.end(), entry.name, std::move(entry))->first;

        if (const Json::Value* defaultValue = member(*platformObject, kDefaultEntryKey)) {
            ResourceEntry fallback;
            fallback.name = name;
            if (ParseEntry(*defaultValue, fallback))
                defaultEntries.emplace_hint(defaultEntries.end(), name, std::move(fallback));
        }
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
