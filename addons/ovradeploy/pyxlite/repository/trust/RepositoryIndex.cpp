#include "RepositoryIndex.h"

#include "ShownName.h"

#include <json/json.h>

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>
#include <sstream>

namespace ovrarepo {
namespace {

RepositoryResult malformed(const QString& why)
{
    return RepositoryResult::failure(RepositoryError::MalformedIndex, QStringLiteral("The repository index is malformed: %1").arg(why));
}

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

QString str(const Json::Value& v) { return QString::fromStdString(v.asString()); }

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What jsoncpp lets through even in its strict mode: comments anywhere
// (they are skipped between members) and text after the top-level value.
// An index is one JSON object and nothing else, so that every reader of the
// signed bytes sees the same document. One pass over the bytes, strings
// skipped; the rest of the grammar is jsoncpp's to check.
bool isOneValueWithoutComments(const QByteArray& bytes, QString* why)
{
    const char* p = bytes.constData();
    const char* const end = p + bytes.size();
    int depth = 0;
    bool started = false;
    for (; p < end; ++p) {
        const char c = *p;
        if (c == '"') {
            for (++p; p < end && *p != '"'; ++p) {
                if (*p == '\\')
                    ++p;
            }
            if (p >= end)
                return true; // unterminated: jsoncpp says where
        } else if (c == '/') {
            *why = QStringLiteral("it holds a comment (at byte %1), which JSON does not allow.").arg(p - bytes.constData());
            return false;
        } else if (c == '{' || c == '[') {
            ++depth;
            started = true;
        } else if (c == '}' || c == ']') {
            if (--depth < 0)
                return true; // unbalanced: jsoncpp says where
        }
        if (started && depth == 0)
            break;
    }
    if (p < end)
        ++p;
    for (; p < end; ++p) {
        if (!isJsonSpace(*p)) {
            *why = QStringLiteral("text follows the index's object (at byte %1).").arg(p - bytes.constData());
            return false;
        }
    }
    return true;
}

// A path inside the package as an archive names it: relative, no empty,
// "." or ".." component, no NUL, at most 4096 bytes.
bool isPackagePath(const std::string& p)
{
    if (p.empty() || p.size() > 4096 || p.front() == '/' || p.find('\0') != std::string::npos)
        return false;
    size_t at = 0;
    while (at <= p.size()) {
        const size_t end = std::min(p.find('/', at), p.size());
        const std::string part = p.substr(at, end - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        at = end + 1;
    }
    return true;
}

// "files": each range starts on a chunk boundary, inside the archive, after
// the one before; so there are never more of them than chunks. Each path
// once: a client puts each listed file in place by its name.
RepositoryResult parseFiles(const QString& name, const Json::Value& files, IndexEntry* entry)
{
    if (!files.isArray())
        return malformed(QStringLiteral("package \"%1\" has a files member that is not an array.").arg(name));
    if (!entry->file.endsWith(QLatin1String(".tar.zst")))
        return malformed(QStringLiteral("package \"%1\" lists files of an archive that is not .tar.zst.").arg(name));
    if (static_cast<qint64>(files.size()) > entry->chunks.size())
        return malformed(QStringLiteral("package \"%1\" lists more files than its archive has chunks.").arg(name));
    qint64 next = 0;
    QSet<QString> paths;
    for (const Json::Value& f : files) {
        const auto bad = [&](const char* why) {
            return malformed(QStringLiteral("package \"%1\" has a files entry %2.").arg(name, QLatin1String(why)));
        };
        if (!f.isObject())
            return bad("that is not an object");
        const Json::Value &path = f["path"], &size = f["size"], &sha = f["sha256"], &offset = f["offset"], &length = f["length"];
        if (!path.isString() || !isPackagePath(path.asString()))
            return bad("without a valid relative path");
        if (!size.isIntegral() || !size.isInt64() || size.asInt64() < 1)
            return bad("without a valid size");
        if (!sha.isString() || !isHex64(str(sha)))
            return bad("without a valid sha256");
        if (!offset.isIntegral() || !offset.isInt64() || !length.isIntegral() || !length.isInt64())
            return bad("without a valid offset and length");
        const qint64 at = offset.asInt64(), n = length.asInt64();
        if (at < next || at % entry->chunkSize != 0 || n < 1 || n > entry->size - at)
            return bad("whose bytes do not start on a chunk boundary after the one before, inside the archive");
        if (paths.contains(str(path)))
            return bad("whose path is listed twice");
        paths.insert(str(path));
        next = at + n;
        entry->files.append({str(path), size.asInt64(), str(sha).toLower(), at, n});
    }
    return RepositoryResult::success();
}

// The version members of an entry, also those of its staged release;
// `name` says which in messages.
RepositoryResult parseVersion(int format, const QString& name, const Json::Value& v, IndexEntry* out)
{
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
    if (!size.isIntegral() || !size.isInt64() || size.asInt64() < 0)
        return malformed(QStringLiteral("package \"%1\" has no valid size.").arg(name));
    if (!sha.isString() || !isHex64(str(sha)))
        return malformed(QStringLiteral("package \"%1\" has no valid sha256.").arg(name));
    IndexEntry entry;
    entry.version = str(version);
    entry.file = str(file);
    entry.size = size.asInt64();
    entry.sha256 = str(sha).toLower();
    if (format >= 2) {
        const Json::Value& unpacked = v["unpackedSize"];
        const Json::Value& chunkSize = v["chunkSize"];
        const Json::Value& chunks = v["chunks"];
        if (!unpacked.isIntegral() || !unpacked.isInt64() || unpacked.asInt64() < 0)
            return malformed(QStringLiteral("package \"%1\" has no valid unpackedSize.").arg(name));
        if (!chunkSize.isIntegral() || !chunkSize.isInt64() || chunkSize.asInt64() < RepositoryIndex::kMinChunkSize
            || chunkSize.asInt64() > RepositoryIndex::kMaxChunkSize)
            return malformed(QStringLiteral("package \"%1\" has no chunkSize from %2 to %3 bytes.")
                                 .arg(name)
                                 .arg(RepositoryIndex::kMinChunkSize)
                                 .arg(RepositoryIndex::kMaxChunkSize));
        entry.unpackedSize = unpacked.asInt64();
        entry.chunkSize = chunkSize.asInt64();
        // The count follows from size and chunkSize; checked before anything
        // is allocated for the list.
        const qint64 expected = RepositoryIndex::chunkCount(entry.size, entry.chunkSize);
        if (!chunks.isArray() || static_cast<qint64>(chunks.size()) != expected)
            return malformed(QStringLiteral("package \"%1\" does not list the %2 chunk hashes its size needs.").arg(name).arg(expected));
        entry.chunks.reserve(static_cast<int>(expected));
        for (const Json::Value& c : chunks) {
            if (!c.isString() || !isHex64(str(c)))
                return malformed(QStringLiteral("package \"%1\" has a chunk hash that is not 64 hex digits.").arg(name));
            entry.chunks.append(QByteArray::fromHex(QByteArray::fromStdString(c.asString())));
        }
        if (v.isMember("files")) {
            RepositoryResult r = parseFiles(name, v["files"], &entry);
            if (!r.ok())
                return r;
        }
    }
    *out = entry;
    return RepositoryResult::success();
}

RepositoryResult parseStaged(int format, const QString& name, const IndexEntry& main, const Json::Value& v,
                             StagedRelease* out)
{
    const QString what = QStringLiteral("%1 (staged)").arg(name);
    StagedRelease staged;
    RepositoryResult r = parseVersion(format, what, v, &staged.entry);
    if (!r.ok())
        return r;
    const Json::Value& fraction = v["fraction"];
    const Json::Value& salt = v["salt"];
    if (!fraction.isNumeric() || !std::isfinite(fraction.asDouble()) || fraction.asDouble() < 0 || fraction.asDouble() > 1)
        return malformed(QStringLiteral("package \"%1\" has no fraction from 0 to 1.").arg(what));
    // The salt follows the rule of versions: printable, bounded.
    if (!salt.isString() || !RepositoryIndex::isValidVersion(str(salt)))
        return malformed(QStringLiteral("package \"%1\" has no salt of 1 to 128 printable ASCII characters.").arg(what));
    // Machines tell the two apart by version alone (the install record).
    if (staged.entry.version == main.version)
        return malformed(QStringLiteral("package \"%1\" stages the version it already offers.").arg(what));
    staged.fraction = fraction.asDouble();
    staged.salt = str(salt);
    *out = staged;
    return RepositoryResult::success();
}

RepositoryResult parseEntry(int format, const QString& name, const Json::Value& v, PackageNameCheck isHostPackageName,
                            IndexEntry* out, StagedRelease* staged, bool* hasStaged)
{
    // Escaped in the message as archive entry names are.
    if (!RepositoryIndex::isValidPackage(name, isHostPackageName))
        return malformed(QStringLiteral("\"%1\" is not a valid package name.").arg(ShownName::of(name)));
    RepositoryResult r = parseVersion(format, name, v, out);
    if (!r.ok())
        return r;
    *hasStaged = v.isMember("staged");
    return *hasStaged ? parseStaged(format, name, *out, v["staged"], staged) : RepositoryResult::success();
}

/* index.json, format 2 (UTF-8 JSON object):
 *   format    integer, 2 (1 is still read: its entries have no chunk members)
 *   serial    unsigned integer; grows with every publication
 *   expires   optional RFC 3339 date and time; past it the index is refused
 *   packages  object: package name -> {
 *       version       string, 1..128 printable ASCII
 *       file          archive file name in the same folder as index.json
 *       size          archive size in bytes
 *       sha256        hex SHA-256 of the archive
 *       unpackedSize  bytes of the unpacked files (format 2)
 *       chunkSize     bytes per chunk, kMinChunkSize..kMaxChunkSize (format 2)
 *       chunks        array of the hex SHA-256 of each chunk of the archive,
 *                     ceil(size / chunkSize) of them, in order (format 2)
 *       files         optional (format 2, .tar.zst): the large files whose
 *                     data has zstd frames of its own, in archive order:
 *                     [{ path, size, sha256 (of the file's data), offset,
 *                     length }], bytes offset..offset+length-1 of the
 *                     archive decompressing to exactly that data; offset on
 *                     a chunk boundary, ranges ascending and apart
 *       staged        optional object: the members above from version on, of
 *                     a different version, and
 *           fraction  number from 0 to 1: the share of machines offered it
 *           salt      string, 1..128 printable ASCII
 *   }
 * Other members are ignored, so later formats can add some. */
RepositoryResult parseRoot(const QByteArray& bytes, PackageNameCheck isHostPackageName, RepositoryIndex* out)
{
    QString notOne;
    if (!isOneValueWithoutComments(bytes, &notOne))
        return malformed(notOne);
    Json::Value root;
    Json::Reader reader(Json::Features::strictMode());
    const char* begin = bytes.constData();
    if (!reader.parse(begin, begin + bytes.size(), root, false)) {
        // Structured errors only: the reader's formatted messages compute
        // line numbers with an over-read on some inputs (e.g. ending in '\r').
        const std::vector<Json::Reader::StructuredError> errors = reader.getStructuredErrors();
        if (errors.empty())
            return malformed(QStringLiteral("not JSON."));
        return malformed(QStringLiteral("not JSON (at byte %1: %2).")
                             .arg(errors.front().offset_start)
                             .arg(QString::fromStdString(errors.front().message)));
    }
    if (!root.isObject())
        return malformed(QStringLiteral("the top level is not an object."));
    const Json::Value& format = root["format"];
    if (!format.isIntegral() || !format.isInt() || format.asInt() < RepositoryIndex::kOldestFormat
        || format.asInt() > RepositoryIndex::kFormat)
        return malformed(QStringLiteral("unsupported format (this client reads formats %1 to %2).")
                             .arg(RepositoryIndex::kOldestFormat)
                             .arg(RepositoryIndex::kFormat));
    const Json::Value& serial = root["serial"];
    if (!serial.isIntegral() || !serial.isUInt64())
        return malformed(QStringLiteral("no valid serial."));
    const Json::Value& packages = root["packages"];
    if (!packages.isObject())
        return malformed(QStringLiteral("no packages object."));
    RepositoryIndex index;
    index.setSerial(serial.asUInt64());
    if (root.isMember("expires")) {
        const Json::Value& expires = root["expires"];
        const QDateTime at = expires.isString() ? RepositoryIndex::parseTime(str(expires)) : QDateTime();
        if (!at.isValid())
            return malformed(QStringLiteral("expires is not an RFC 3339 date and time."));
        index.setExpires(at);
    }
    for (auto it = packages.begin(); it != packages.end(); ++it) {
        IndexEntry entry;
        StagedRelease staged;
        bool hasStaged = false;
        // Names that are no printable UTF-8 would be changed on the way to
        // a folder name (an invalid byte) or reach terminals (a control).
        const QByteArray raw = QByteArray::fromStdString(it.name());
        if (!ShownName::isPrintableUtf8(raw))
            return malformed(QStringLiteral("package \"%1\" has a name that is not UTF-8 or holds a control character.")
                                 .arg(ShownName::of(raw)));
        const QString name = QString::fromUtf8(raw);
        RepositoryResult r = parseEntry(format.asInt(), name, *it, isHostPackageName, &entry, &staged, &hasStaged);
        if (!r.ok())
            return r;
        index.setPackage(name, entry);
        if (hasStaged)
            index.setStaged(name, staged);
    }
    *out = index;
    return RepositoryResult::success();
}

Json::Value versionJson(const IndexEntry& e, bool chunked)
{
    Json::Value p(Json::objectValue);
    p["version"] = e.version.toStdString();
    p["file"] = e.file.toStdString();
    p["size"] = Json::Int64(e.size);
    p["sha256"] = e.sha256.toStdString();
    if (chunked) {
        p["unpackedSize"] = Json::Int64(e.unpackedSize);
        p["chunkSize"] = Json::Int64(e.chunkSize);
        Json::Value chunks(Json::arrayValue);
        for (const QByteArray& c : e.chunks)
            chunks.append(c.toHex().toStdString());
        p["chunks"] = chunks;
        if (!e.files.isEmpty()) {
            Json::Value files(Json::arrayValue);
            for (const IndexFile& f : e.files) {
                Json::Value o(Json::objectValue);
                o["path"] = f.path.toStdString();
                o["size"] = Json::Int64(f.size);
                o["sha256"] = f.sha256.toStdString();
                o["offset"] = Json::Int64(f.offset);
                o["length"] = Json::Int64(f.length);
                files.append(o);
            }
            p["files"] = files;
        }
    }
    return p;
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

QByteArray RepositoryIndex::toJson() const
{
    // Format 2 when every entry has its chunks (what the publisher makes);
    // an index read from format 1 is written back as format 1.
    bool chunked = true;
    for (const IndexEntry& e : packages_)
        chunked = chunked && e.hasChunks();
    for (const StagedRelease& s : staged_)
        chunked = chunked && s.entry.hasChunks();
    Json::Value root(Json::objectValue);
    root["format"] = chunked ? kFormat : kOldestFormat;
    root["serial"] = Json::UInt64(serial_);
    if (expires_.isValid())
        root["expires"] = timeText(expires_).toStdString();
    Json::Value packages(Json::objectValue);
    for (auto it = packages_.begin(); it != packages_.end(); ++it) {
        Json::Value p = versionJson(*it, chunked);
        const StagedRelease* staged = findStaged(it.key());
        if (staged != nullptr) {
            Json::Value s = versionJson(staged->entry, chunked);
            s["fraction"] = staged->fraction;
            s["salt"] = staged->salt.toStdString();
            p["staged"] = s;
        }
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

QDateTime RepositoryIndex::parseTime(const QString& text)
{
    // date "T" time, seconds required, an optional fraction, then Z or an
    // offset; "t", "z" and a space for "T" as RFC 3339 allows.
    static const QRegularExpression form(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})[Tt ](\\d{2}):(\\d{2}):(\\d{2})(\\.\\d{1,9})?([Zz]|([+-])(\\d{2}):(\\d{2}))$"));
    if (text.size() > 64)
        return QDateTime();
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return QDateTime();
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const int hour = m.captured(4).toInt(), minute = m.captured(5).toInt(), second = m.captured(6).toInt();
    // A leap second counts as the last second of its minute.
    const QTime time(hour, minute, qMin(second, 59), m.captured(7).isEmpty() ? 0 : m.captured(7).mid(1, 3).leftJustified(3, QLatin1Char('0')).toInt());
    if (!date.isValid() || !time.isValid() || second > 60)
        return QDateTime();
    int offset = 0;
    if (!m.captured(9).isEmpty()) {
        const int oh = m.captured(10).toInt(), om = m.captured(11).toInt();
        if (oh > 23 || om > 59)
            return QDateTime();
        offset = (oh * 60 + om) * 60 * (m.captured(9) == QLatin1String("-") ? -1 : 1);
    }
    // Only a time that UTC writes with four year digits: one that an offset
    // moves past 9999 (or before year 1) could not be written back.
    const QDateTime utc = QDateTime(date, time, Qt::UTC).addSecs(-offset);
    if (utc.date().year() < 1 || utc.date().year() > 9999)
        return QDateTime();
    return utc;
}

QString RepositoryIndex::timeText(const QDateTime& at)
{
    return at.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

qint64 RepositoryIndex::chunkCount(qint64 size, qint64 chunkSize)
{
    return chunkSize > 0 && size > 0 ? (size - 1) / chunkSize + 1 : 0;
}

const IndexEntry* RepositoryIndex::find(const QString& name) const
{
    auto it = packages_.constFind(name);
    return it == packages_.constEnd() ? nullptr : &it.value();
}

const StagedRelease* RepositoryIndex::findStaged(const QString& name) const
{
    auto it = staged_.constFind(name);
    return it == staged_.constEnd() ? nullptr : &it.value();
}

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
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.'
            || u == '_' || u == '-' || u == '+';
        if (!ok)
            return false;
    }
    for (const char* ext : {".tar.gz", ".tgz", ".tar.zst", ".zip"}) {
        const QLatin1String e(ext);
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
        if (c.unicode() < 0x21 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

} // namespace ovrarepo
