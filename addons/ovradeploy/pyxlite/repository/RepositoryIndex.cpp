/*
 * Reads the repository's index.json into a checked set of package entries and writes such a set
 * back as JSON. parse() guards against exceptions, parseRoot() checks the top level, and
 * parseEntry() checks each package with the isValid functions, which other code can call as well.
 * The first bad value rejects the whole index, and the caller's object is assigned only after
 * every entry has passed. Package names are judged partly by a function the caller supplies.
 */
#include "RepositoryIndex.h"

#include <json/json.h>

#include <memory>
#include <vector>
#include <sstream>

namespace ovrarepo {
namespace {

RepositoryResult malformed(const QString& why)
{
    return RepositoryResult::failure(RepositoryError::MalformedIndex, QStringLiteral("The repository index is malformed: %1").arg(why));
}

// Accepts both letter cases; parseEntry() stores the hash in lower case.
bool isHex64(const QString& s)
{
    if (s.size() != 64)
        return false;
    for (QChar c : s) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

// asString() would turn a number into text and throws on arrays and objects, so callers check
// isString() first.
QString str(const Json::Value& v) { return QString::fromStdString(v.asString()); }

RepositoryResult parseEntry(const QString& name, const Json::Value& v, PackageNameCheck isHostPackageName, IndexEntry* out)
{
    // The name is checked before the value, so the later messages quote only names that passed.
    if (!RepositoryIndex::isValidPackage(name, isHostPackageName))
        return malformed(QStringLiteral("\"%1\" is not a valid package name.").arg(name));
    if (!v.isObject())
        return malformed(QStringLiteral("package \"%1\" is not an object.").arg(name));
    const Json::Value& version = v["version"];
    const Json::Value& file = v["file"];
    const Json::Value& size = v["size"];
    const Json::Value& sha = v["sha256"];
    if (!version.isString() || !RepositoryIndex::isValidVersion(str(version)))
        return malformed(QStringLiteral("package \"%1\" has no valid version.").arg(name));
    if (!file.isString() || !RepositoryIndex::isValidArchiveFile(str(file)))
        return malformed(QStringLiteral("package \"%1\" has no valid archive file name.").arg(name));
    // Zero is allowed. Refused are -1, 1.5 and 9223372036854775808, which is one more than a
    // signed 64-bit integer holds; asInt64() would throw on that last one.
    if (!size.isIntegral() || !size.isInt64() || size.asInt64() < 0)
        return malformed(QStringLiteral("package \"%1\" has no valid size.").arg(name));
    if (!sha.isString() || !isHex64(str(sha)))
        return malformed(QStringLiteral("package \"%1\" has no valid sha256.").arg(name));
    out->version = str(version);
    out->file = str(file);
    out->size = size.asInt64();
    // PackageStore compares hashes as plain text and puts them in file names, so one archive must
    // have one spelling.
    out->sha256 = str(sha).toLower();
    return RepositoryResult::success();
}

/* index.json, format 1 (UTF-8 JSON object):
 *   format    integer, 1
 *   serial    unsigned integer; grows with every publication
 *   packages  object: package name -> {
 *       version  string, 1..128 printable ASCII
 *       file     archive file name in the same folder as index.json
 *       size     archive size in bytes
 *       sha256   hex SHA-256 of the archive
 *   }
 * Other members are ignored, so later formats can add some. */
RepositoryResult parseRoot(const QByteArray& bytes, PackageNameCheck isHostPackageName, RepositoryIndex* out)
{
    Json::Value root;
    Json::Reader reader(Json::Features::strictMode());
    const char* begin = bytes.constData();
    if (!reader.parse(begin, begin + bytes.size(), root, false)) {
        // Structured errors only: the reader's formatted messages compute
        // line numbers with an over-read on some inputs (e.g. ending in '\r').
        const std::vector<Json::Reader::StructuredError> errors = reader.getStructuredErrors();
        // front() must not be called on an empty list, so a failure without details gets the plain
        // message.
        if (errors.empty())
            return malformed(QStringLiteral("not JSON."));
        return malformed(QStringLiteral("not JSON (at byte %1: %2).")
                             .arg(errors.front().offset_start)
                             .arg(QString::fromStdString(errors.front().message)));
    }
    if (!root.isObject())
        return malformed(QStringLiteral("the top level is not an object."));
    const Json::Value& format = root["format"];
    // The range is tested before asInt(), which throws on a number that does not fit an int. A
    // missing member is null and fails the first test.
    if (!format.isIntegral() || !format.isInt() || format.asInt() != RepositoryIndex::kFormat)
        return malformed(QStringLiteral("unsupported format (this client reads format %1).").arg(RepositoryIndex::kFormat));
    const Json::Value& serial = root["serial"];
    // Negative serials and those above 64 bits are refused here.
    if (!serial.isIntegral() || !serial.isUInt64())
        return malformed(QStringLiteral("no valid serial."));
    const Json::Value& packages = root["packages"];
    // An empty object is accepted and gives an index without packages; a missing member is not.
    if (!packages.isObject())
        return malformed(QStringLiteral("no packages object."));
    RepositoryIndex index;
    index.setSerial(serial.asUInt64());
    for (auto it = packages.begin(); it != packages.end(); ++it) {
        IndexEntry entry;
        const QString name = QString::fromStdString(it.name());
        RepositoryResult r = parseEntry(name, *it, isHostPackageName, &entry);
        // One bad entry fails the whole index rather than being left out, so a caller never works
        // with a partial list.
        if (!r.ok())
            return r;
        // Entries are collected in a local index, so an error further on leaves *out as it was.
        index.setPackage(name, entry);
    }
    *out = index;
    return RepositoryResult::success();
}

} // namespace

RepositoryResult RepositoryIndex::parse(const QByteArray& bytes, PackageNameCheck isHostPackageName, RepositoryIndex* out)
{
    try {
        return parseRoot(bytes, isHostPackageName, out);
    } catch (...) {
        // jsoncpp throws on nesting beyond its stack limit.
        return malformed(QStringLiteral("the JSON could not be read."));
    }
}

// Writes the members parseRoot() reads, under the same names. Values are written as they are held,
// without the checks that parse() makes.
QByteArray RepositoryIndex::toJson() const
{
    Json::Value root(Json::objectValue);
    root["format"] = kFormat;
    // The casts here and for the size pick jsoncpp's own 64-bit types, so large values keep their
    // full range.
    root["serial"] = Json::UInt64(serial_);
    Json::Value packages(Json::objectValue);
    for (auto it = packages_.begin(); it != packages_.end(); ++it) {
        Json::Value p(Json::objectValue);
        p["version"] = it->version.toStdString();
        p["file"] = it->file.toStdString();
        p["size"] = Json::Int64(it->size);
        p["sha256"] = it->sha256.toStdString();
        packages[it.key().toStdString()] = p;
    }
    root["packages"] = packages;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    std::ostringstream os;
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    writer->write(root, &os);
    os << '\n';
    return QByteArray::fromStdString(os.str());
}

// The pointer leads into this index's own container, so use it only while the index exists and is
// not changed. An unknown name gives null.
const IndexEntry* RepositoryIndex::find(const QString& name) const
{
    auto it = packages_.constFind(name);
    return it == packages_.constEnd() ? nullptr : &it.value();
}

// Without a check function every name is refused. The dot rule comes on top of that function and
// keeps a package from taking the store's ".ovra" folder name.
bool RepositoryIndex::isValidPackage(const QString& name, PackageNameCheck isHostPackageName)
{
    return isHostPackageName != nullptr && !name.isEmpty() && !name.startsWith(QLatin1Char('.')) && isHostPackageName(name);
}

bool RepositoryIndex::isValidArchiveFile(const QString& file)
{
    if (file.isEmpty() || file.size() > 255 || file.startsWith(QLatin1Char('.')))
        return false;
    for (QChar c : file) {
        const ushort u = c.unicode();
        // No slash, backslash, colon or space is in this set, so the name stays a single path
        // component in the index's folder.
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.'
            || u == '_' || u == '-' || u == '+';
        if (!ok)
            return false;
    }
    for (const char* ext : {".tar.gz", ".tgz", ".tar.zst", ".zip"}) {
        const QLatin1String e(ext);
        // The comparison is case-sensitive: "tool-1.0.tar.gz" passes, "tool-1.0.TAR.GZ" and
        // "tool-1.0.tar" do not.
        if (file.endsWith(e) && file.size() > e.size())
            return true;
    }
    return false;
}

bool RepositoryIndex::isValidVersion(const QString& version)
{
    if (version.isEmpty() || version.size() > 128)
        return false;
    for (QChar c : version) {
        // The range leaves out the space (0x20) and DEL (0x7f), so "1.0-rc1" passes and "1.0 rc1"
        // does not.
        if (c.unicode() < 0x21 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

} // namespace ovrarepo
