#include "ResourceCatalog.h"

#include "host/ZPluginsSettings.h"

#include <QFile>
#include <QTextStream>

#include <json/reader.h>
#include <json/value.h>

#include <exception>

namespace {

const char kDefaultArchitecture[] = "x86";
const char kPlatform[] = "windows";
const char kDefaultEntryKey[] = "default";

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
        QWriteLocker lock(&catalogLock);
        architecture = kDefaultArchitecture;
        platform = kPlatform;
    }
    initialized.store(!architecture.empty() && !platform.empty());
}

void ResourceCatalog::Clear()
{
    QWriteLocker lock(&catalogLock);
    archEntries.clear();
    defaultEntries.clear();
}

void ResourceCatalog::SetArchitectureKey(const std::string& key)
{
    QWriteLocker lock(&catalogLock);
    architecture = key;
}

std::string ResourceCatalog::architectureKey() const
{
    QReadLocker lock(&catalogLock);
    return architecture;
}

ResourceCatalog::Contents ResourceCatalog::contents() const
{
    QReadLocker lock(&catalogLock);
    return Contents{archEntries, defaultEntries};
}

std::string ResourceCatalog::platformKey() const
{
    QReadLocker lock(&catalogLock);
    return platform;
}

bool ResourceCatalog::FindEntry(const std::string& name, ResourceEntry& out)
{
    QReadLocker lock(&catalogLock);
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
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return CatalogResult::Unavailable;
    QTextStream stream(&file);
    const QString content = stream.readAll();
    file.close();
    text = content.toStdString();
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

    QWriteLocker lock(&catalogLock);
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
        archEntries.emplace(entry.name, entry);

        if (const Json::Value* defaultValue = member(*platformObject, kDefaultEntryKey)) {
            ResourceEntry fallback;
            fallback.name = entry.name;
            if (ParseEntry(*defaultValue, fallback))
                defaultEntries.emplace(fallback.name, std::move(fallback));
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
    for (const Json::Value& package : *resource) {
        if (!package.isString())
            break;
        entry.packages.push_back(package.asString());
    }
    return !entry.packages.empty();
}
