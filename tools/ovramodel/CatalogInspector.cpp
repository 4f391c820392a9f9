/*
 * Loads the installed catalogue once, during construction, and answers questions about it
 * afterwards. Loading goes from the package folder over config.json and the key file to the
 * decrypted and parsed document, and stops at the first failure, which state_ and problem_ then
 * describe. The result is kept in two forms: document_ is the plain text, parsed again by the
 * listing queries to see the entries of every architecture, while catalog_ answers lookups for the
 * one architecture in effect. The queries test state_ before they use either.
 */
#include "CatalogInspector.h"

#include "CatalogCommands.h"
#include "VerdictText.h"

#include "catalog/CatalogKeyFile.h"
#include "catalog/ConfigPackage.h"
#include "catalog/RunConfigName.h"
#include "host/zpluginconfig.h"

#include <QFileInfo>

#include <json/value.h>

// A failed load still gives a usable object, so callers have to look at state() before they take
// an empty answer for an empty catalogue.
CatalogInspector::CatalogInspector(const std::string& architecture) : architecture_(architecture) { read(); }

CatalogInspector::~CatalogInspector() = default;

QString CatalogInspector::configPackageFolder()
{
    return zpluginconfig::getPluginResourcePath(QString::fromLatin1(kConfigPackageName), QString());
}

// Joins the name as it stands; explainPaths therefore runs RunConfigName::check on it before
// calling this.
QString CatalogInspector::runConfigPath(const std::string& runtimeConfig)
{
    return configPackageFolder() + QStringLiteral("/runconfig/") + QString::fromStdString(runtimeConfig);
}

// explainPaths hands these words out as its code, so a changed word shows there as well. The
// return after the switch covers a value outside the enumeration.
QString CatalogInspector::stateCode(State state)
{
    switch (state) {
    case State::Ok:
        return QStringLiteral("ok");
    case State::ConfigPackageMissing:
        return QStringLiteral("config-package-missing");
    case State::ConfigFileMissing:
        return QStringLiteral("config-file-missing");
    case State::NoKeyFile:
        return QStringLiteral("no-key-file");
    case State::BadKeyFile:
        return QStringLiteral("bad-key-file");
    case State::DecryptFailed:
        return QStringLiteral("decrypt-failed");
    case State::BadContent:
        return QStringLiteral("bad-content");
    }
    return QStringLiteral("unknown");
}

// The order decides which problem is told when there are several: a missing package comes before a
// missing key, and a missing key before a document that cannot be read.
void CatalogInspector::read()
{
    catalog_ = std::make_unique<ResourceCatalog>();
    // An empty architecture leaves the catalogue's own choice in place; architectureKey() tells
    // which one is in effect.
    if (!architecture_.empty())
        catalog_->SetArchitectureKey(architecture_);
    const QString folder = configPackageFolder();
    if (!QFileInfo(folder).isDir()) {
        state_ = State::ConfigPackageMissing;
        problem_ = QStringLiteral("the configuration package %1 is not installed (%2)").arg(QLatin1String(kConfigPackageName), folder);
        return;
    }
    std::string text;
    // text is still the encrypted Base64 form at this point.
    if (catalog_->ReadConfigFile(text, folder) != CatalogResult::Ok) {
        state_ = State::ConfigFileMissing;
        problem_ = QStringLiteral("the catalogue %1/config.json is missing or unreadable").arg(folder);
        return;
    }
    const QString keyPath = CatalogKeyFile::path();
    if (keyPath.isEmpty()) {
        state_ = State::NoKeyFile;
        problem_ = QStringLiteral("no catalogue key file (give --key-file, set OVRA_CATALOG_KEY_FILE, or put one at "
                                  "ovra/catalog.key in the XDG config folders)");
        return;
    }
    SecretBytes key;
    SecretBytes iv;
    if (!CatalogKeyFile::read(keyPath, key, iv)) {
        state_ = State::BadKeyFile;
        // read() only says that it failed, so the file's existence is looked up afterwards to
        // choose the message.
        problem_ = QFileInfo::exists(keyPath)
                       ? QStringLiteral("the key file %1 is unreadable or not a catalogue key file").arg(keyPath)
                       : QStringLiteral("the key file %1 does not exist").arg(keyPath);
        return;
    }
    SecretBytes plain;
    QByteArray decryptedText;
    const bool decrypted = CatalogCommands::decryptWithKey(key, iv, QByteArray::fromStdString(text), &decryptedText);
    // Moved before the result is tested, so that whatever a failed decryption left behind goes
    // into plain as well.
    plain.assign(std::move(decryptedText));
    if (!decrypted) {
        state_ = State::DecryptFailed;
        problem_ = QStringLiteral("the catalogue %1/config.json does not decrypt with the key in %2").arg(folder, keyPath);
        return;
    }
    // Set before the parse and kept if that fails, so a filled document_ does not mean a valid
    // catalogue; only state_ tells.
    document_ = plain.bytes().toStdString();
    if (catalog_->ParseCatalog(document_) != CatalogResult::Ok) {
        // ParseCatalog gives a result but no reason, so the document is read a second time just
        // for the text in why.
        Json::Value root;
        std::string why;
        (void)ResourceCatalog::ReadDocument(document_, root, &why);
        state_ = State::BadContent;
        problem_ = QStringLiteral("the decrypted catalogue is not a catalogue document: ") + QString::fromStdString(why);
        return;
    }
    state_ = State::Ok;
}

// Empty arguments are wildcards: no resource name takes all resources, no architecture takes all
// entries. The search runs over the document itself, so entries for other architectures than the
// inspector's are found too. With x86 listing a and b, and default listing b and c, asking for x86
// gives a, b, c, and asking for a key that has no entry gives b, c.
QStringList CatalogInspector::namedPackages(const std::string& only, const std::string& architecture) const
{
    QStringList out;
    Json::Value root;
    // getMemberNames() needs an object, hence the isObject() test on the root as well as on each
    // level below.
    if (state_ != State::Ok || ResourceCatalog::ReadDocument(document_, root) != CatalogResult::Ok || !root.isObject())
        return out;
    const std::string platform = catalog_->platformKey();
    for (const std::string& resource : root.getMemberNames()) {
        if (!only.empty() && resource != only)
            continue;
        const Json::Value& byPlatform = root[resource];
        // Looking up an absent key in a const Json::Value gives a null value and inserts nothing,
        // so a resource without this platform is simply passed over.
        if (!byPlatform.isObject() || !byPlatform[platform].isObject())
            continue;
        const Json::Value& entries = byPlatform[platform];
        for (const std::string& key : entries.getMemberNames()) {
            // The default entry is kept beside the wanted architecture because a lookup may fall
            // back to it.
            if (!architecture.empty() && key != architecture && key != "default")
                continue;
            // One side of the conditional is a temporary, so the result is a copy, and the
            // reference keeps it alive to the end of the loop body.
            const Json::Value& packages = entries[key].isObject() ? entries[key]["resource"] : Json::Value();
            if (!packages.isArray())
                continue;
            for (const Json::Value& p : packages) {
                if (p.isString() && !out.contains(QString::fromStdString(p.asString())))
                    out.append(QString::fromStdString(p.asString()));
            }
        }
    }
    out.sort();
    return out;
}

namespace {

// Each resource's entries for `platform`, by architecture key.
template <typename Visit>
void forEachPlatformEntry(const std::string& document, const std::string& platform, Visit visit)
{
    Json::Value root;
    if (ResourceCatalog::ReadDocument(document, root) != CatalogResult::Ok || !root.isObject())
        return;
    for (const std::string& resource : root.getMemberNames()) {
        const Json::Value& byPlatform = root[resource];
        if (!byPlatform.isObject() || !byPlatform[platform].isObject())
            continue;
        const Json::Value& entries = byPlatform[platform];
        // Visits once per architecture key, so a resource with x86 and default comes twice and the
        // visitors have to drop repeats. A platform object without keys brings no visit at all.
        for (const std::string& key : entries.getMemberNames())
            visit(resource, key);
    }
}

} // namespace

// Taken from the document, so a resource that the catalogue skips for the current architecture is
// listed as well.
QStringList CatalogInspector::resourceNames() const
{
    QStringList out;
    if (state_ != State::Ok)
        return out;
    forEachPlatformEntry(document_, catalog_->platformKey(), [&out](const std::string& resource, const std::string&) {
        const QString name = QString::fromStdString(resource);
        if (!out.contains(name))
            out.append(name);
    });
    out.sort();
    return out;
}

QStringList CatalogInspector::architectureKeys() const
{
    QStringList out;
    if (state_ != State::Ok)
        return out;
    forEachPlatformEntry(document_, catalog_->platformKey(), [&out](const std::string&, const std::string& key) {
        const QString name = QString::fromStdString(key);
        // default is the fallback entry and not an architecture, so it is left out.
        if (key != "default" && !out.contains(name))
            out.append(name);
    });
    out.sort();
    return out;
}

bool CatalogInspector::findEntry(const std::string& name, ResourceEntry* entry)
{
    return state_ == State::Ok && catalog_->FindEntry(name, *entry);
}

// Follows the way from the name to the files on disk, and the first obstacle sets the code: the
// catalogue's state, the entry, the packages, the run configuration's name, then its file. Later
// checks rely on earlier ones, since packages and run configuration are known only once an entry
// was found.
CatalogInspector::Explanation CatalogInspector::explainPaths(const std::string& name)
{
    Explanation e;
    if (state_ != State::Ok) {
        e.code = stateCode(state_);
        e.message = problem_;
        return e;
    }
    ResourceEntry entry;
    if (!catalog_->FindEntry(name, entry)) {
        e.code = QStringLiteral("not-in-catalogue");
        const QString resource = QString::fromStdString(name);
        e.message = QStringLiteral("the catalogue has no resource \"%1\"").arg(resource);
        Json::Value root;
        // The general message set above stands if the document cannot be read again or holds no
        // verdict for this name.
        if (ResourceCatalog::ReadDocument(document_, root) != CatalogResult::Ok)
            return e;
        const std::string architecture = catalog_->architectureKey();
        for (const ResourceVerdict& v : catalog_->Explain(root)) {
            if (v.name() != name)
                continue;
            // A verdict that was not stored means the resource is in the document but was skipped.
            // Only the message is refined then; the code stays not-in-catalogue.
            if (!v.stored()) {
                e.message = QStringLiteral("the catalogue's resource \"%1\" is skipped for architecture \"%2\": %3")
                                .arg(resource, QString::fromStdString(architecture),
                                     VerdictText::resourceProblem(v, catalog_->platformKey(), architecture));
            } else {
                // The resource was stored and FindEntry still refused it, which is put down to the
                // openvino rule, with a code of its own.
                e.code = QStringLiteral("openvino-without-default");
                e.message = QStringLiteral("\"%1\" is an openvino resource, openvinoStatus is 1, and it has no valid "
                                           "\"default\" entry")
                                .arg(resource);
            }
        }
        return e;
    }
    // Gathers all missing packages instead of stopping at the first, so one answer names
    // everything left to install.
    for (const std::string& package : entry.packages) {
        const QString p = QString::fromStdString(package);
        if (!QFileInfo(zpluginconfig::getPluginResourcePath(p, QString())).isDir())
            e.packages.append(p);
    }
    if (!e.packages.isEmpty()) {
        e.code = QStringLiteral("package-missing");
        e.message = (e.packages.size() == 1 ? QStringLiteral("package %1 is not installed")
                                            : QStringLiteral("packages %1 are not installed"))
                        .arg(e.packages.join(QStringLiteral(", ")));
        return e;
    }
    // Has to come before runConfigPath, which would put the name into a path unchecked.
    const RunConfigName::Problem unsafe = RunConfigName::check(entry.runtimeConfig);
    if (unsafe != RunConfigName::Problem::None) {
        e.code = QStringLiteral("runconfig-unsafe");
        e.message = RunConfigName::describe(unsafe) + QStringLiteral(" (%1)").arg(RunConfigName::code(unsafe));
        return e;
    }
    const QString runConfig = runConfigPath(entry.runtimeConfig);
    if (!QFileInfo::exists(runConfig)) {
        e.code = QStringLiteral("runconfig-missing");
        e.message = QStringLiteral("the run-configuration file %1 is missing").arg(runConfig);
        return e;
    }
    // Rests on the catalogue entry and on the folders and the file being there; their contents are
    // not opened here.
    e.code = QStringLiteral("available");
    e.message = QStringLiteral("the catalogue, the packages and the run configuration are all present");
    return e;
}
