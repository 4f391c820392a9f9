/*
 * Turns a folder into a map from relative path to size and hash, or to link target, stores the map
 * as JSON and compares a folder with it. Builder::step() walks the folder and keeps the open file,
 * its running hash and its item between calls, so one file may span several steps; take() hands
 * the map over once step() returns Done. read() passes the stored bytes to parse(), and write()
 * opens the target folder for writeIn(), which streams the text into a temporary file and renames
 * it. Builder and compare() list entries through the same walk(), so both see hidden files and
 * unfollowed links alike.
 */
#include "FileManifest.h"

#include "DescriptorWrite.h"
#include "OwnedFd.h"
#include "Sha256.h"

#include <QDir>
#include <QFileInfo>

#include <json/json.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ovrarepo {
namespace {

constexpr qint64 kReadChunk = 1 << 20;
constexpr int kMaxItems = 2000000;

RepositoryResult failure(const QString& why) { return RepositoryResult::failure(RepositoryError::FileSystem, why); }

// A symlink's own text (not what it resolves to); empty when unreadable.
QByteArray linkText(const QString& path)
{
    // readlink() cuts a long target without an error, so a full buffer may mean a cut one. The
    // extra byte tells them apart: a target of 4096 bytes is kept, one of 5000 fills all 4097 and
    // comes back empty.
    QByteArray buf(4096 + 1, Qt::Uninitialized);
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buf.data(), static_cast<size_t>(buf.size()));
    return n > 0 && n < buf.size() ? buf.left(static_cast<int>(n)) : QByteArray();
}

QDirIterator* walk(const QString& dir)
{
    // Symlinks are listed, never followed.
    return new QDirIterator(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
}

bool hashFile(const QString& path, QByteArray* digest)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    Sha256 h;
    QByteArray buf(static_cast<int>(kReadChunk), Qt::Uninitialized);
    for (;;) {
        const qint64 n = f.read(buf.data(), buf.size());
        if (n < 0)
            return false;
        if (n == 0)
            break;
        h.add(buf.constData(), n);
    }
    *digest = h.finish();
    // An unfinished hash must not pass for a digest, so any length but 32 bytes counts as a
    // failure.
    return digest->size() == 32;
}

} // namespace

FileManifest::Builder::Builder(const QString& dir)
    : dir_(QDir::cleanPath(dir)), hash_(std::make_unique<Sha256>()), manifest_(std::make_unique<FileManifest>())
{
}

// Defined here because Sha256 is only declared in the header, and unique_ptr needs the whole type
// to delete it.
FileManifest::Builder::~Builder() = default;

// Moves the map out, so it is good for one call. The version and archive hash are still empty
// then; the caller fills them in.
FileManifest FileManifest::Builder::take() { return std::move(*manifest_); }

// Records the reason in result_, which makes the failure lasting: each later step() returns Failed
// at once.
FileManifest::Builder::Step FileManifest::Builder::fail(const QString& why)
{
    result_ = failure(why);
    file_.close();
    return Step::Failed;
}

FileManifest::Builder::Step FileManifest::Builder::step(qint64 budget)
{
    if (!result_.ok())
        return Step::Failed;
    if (!it_)
        it_.reset(walk(dir_));
    // The buffer is sized once from the starting budget, so the last read may overrun it: a budget
    // of 1.5 MiB allows two full reads of 1 MiB. A budget of 0 returns More without any progress,
    // so a loop over step() needs a positive one.
    QByteArray buf(static_cast<int>(qMin(budget, kReadChunk)), Qt::Uninitialized);
    while (budget > 0) {
        // A file left open by an earlier step is finished before the walk moves on. Even when the
        // budget ran out on its last byte, the next step reads 0 bytes here and inserts the item.
        if (file_.isOpen()) {
            const qint64 n = file_.read(buf.data(), buf.size());
            if (n < 0)
                return fail(QStringLiteral("Cannot read %1: %2.").arg(file_.fileName(), file_.errorString()));
            if (n > 0) {
                hash_->add(buf.constData(), n);
                // Counted from the bytes read rather than taken from the directory entry, so size
                // and hash describe the same content.
                item_.size += n;
                budget -= n;
                continue;
            }
            file_.close();
            item_.sha256 = hash_->finish();
            if (item_.sha256.isEmpty())
                return fail(QStringLiteral("Cannot hash %1.").arg(file_.fileName()));
            manifest_->items.insert(current_, item_);
            continue;
        }
        // Reached only with no file open, so Done means that the last file's item is in the map.
        if (!it_->hasNext())
            return Step::Done;
        const QString path = it_->next();
        const QFileInfo fi = it_->fileInfo();
        // cleanPath() dropped a trailing slash, so one more character skips the separator: with
        // dir_ "/opt/p" (6), "/opt/p/a/b" from position 7 on is "a/b".
        current_ = path.mid(dir_.size() + 1);
        // Tested before an item is begun, so the map never grows past kMaxItems.
        if (manifest_->items.size() >= kMaxItems)
            return fail(QStringLiteral("%1 holds more than %2 files.").arg(dir_).arg(kMaxItems));
        item_ = Item();
        // Links come first because isFile() follows them and would have the target hashed in the
        // link's place. A plain folder matches neither branch: it costs budget but leaves no item,
        // so empty folders are not recorded.
        if (fi.isSymLink()) {
            item_.symlink = true;
            item_.target = linkText(path);
            manifest_->items.insert(current_, item_);
        } else if (fi.isFile()) {
            file_.setFileName(path);
            if (!file_.open(QIODevice::ReadOnly))
                return fail(QStringLiteral("Cannot read %1: %2.").arg(path, file_.errorString()));
            hash_->reset();
        }
        // Without this charge a tree of links, folders and empty files would be walked in a single
        // step. At 512 each, a budget of 64 MiB covers at most 131072 names.
        budget -= 512; // each name costs something
    }
    return Step::More;
}

// Drives a Builder until it is done or fails; *out is assigned only on success.
RepositoryResult FileManifest::build(const QString& dir, FileManifest* out)
{
    Builder b(dir);
    for (;;) {
        switch (b.step(64 << 20)) {
        case Builder::Step::More:
            continue;
        case Builder::Step::Done:
            *out = b.take();
            return RepositoryResult::success();
        case Builder::Step::Failed:
            return b.result();
        }
    }
}

/* The manifest file (PackageStore::manifestPath()):
 *   {"format": 1, "version": "...", "sha256": "<archive hex>",
 *    "files": {"<relative path>": {"size": N, "sha256": "<hex>"} |
 *                                 {"symlink": "<target>"}, ...}}
 * Written by the client only; a manifest that does not parse, or whose
 * version and hash are not the record's, is not used. */
RepositoryResult FileManifest::read(const QString& path, FileManifest* out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return failure(QStringLiteral("Cannot read %1: %2.").arg(path, f.errorString()));
    // An oversized file is refused here, since the capped read below would only cut it short.
    if (f.size() > kMaxBytes)
        return failure(QStringLiteral("%1 is larger than %2 bytes.").arg(path).arg(kMaxBytes));
    return parse(f.read(kMaxBytes), path, out);
}

// Fills a local manifest and moves it to *out after the last entry has passed, so a refused file
// leaves *out as it was.
RepositoryResult FileManifest::parse(const QByteArray& bytes, const QString& path, FileManifest* out)
{
    Json::Value v;
    // JsonCpp reports some errors by throwing, such as nesting that is too deep; these end in the
    // same answer as a syntax error.
    try {
        Json::CharReaderBuilder builder;
        // Strict mode also refuses duplicate keys, so a path cannot be listed twice with the later
        // entry silently winning.
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader->parse(bytes.constData(), bytes.constData() + bytes.size(), &v, &errors) || !v.isObject())
            return failure(QStringLiteral("%1 is not a manifest.").arg(path));
        if (!v["format"].isInt() || v["format"].asInt() != 1 || !v["version"].isString() || !v["sha256"].isString()
            || !v["files"].isObject())
            return failure(QStringLiteral("%1 is not a manifest.").arg(path));
        FileManifest m;
        m.version = QString::fromStdString(v["version"].asString());
        m.archiveSha256 = QString::fromStdString(v["sha256"].asString()).toLower();
        const Json::Value& files = v["files"];
        for (auto it = files.begin(); it != files.end(); ++it) {
            const Json::Value& e = *it;
            Item item;
            // The link form is tried first: an entry that has both "symlink" and "size" is read as
            // a link.
            if (e.isObject() && e["symlink"].isString()) {
                item.symlink = true;
                item.target = QByteArray::fromStdString(e["symlink"].asString());
            } else if (e.isObject() && e["size"].isInt64() && e["size"].asInt64() >= 0 && e["sha256"].isString()) {
                item.size = e["size"].asInt64();
                const QByteArray hex = QByteArray::fromStdString(e["sha256"].asString());
                item.sha256 = QByteArray::fromHex(hex);
                // fromHex() skips characters that are not hex digits, so lengths alone prove
                // little. 64 characters with one "z" among them still decode to 32 bytes from 63
                // digits; only turning them back into text shows the difference. Upper-case digits
                // are accepted.
                if (hex.size() != 64 || item.sha256.size() != 32 || item.sha256.toHex() != hex.toLower())
                    return failure(QStringLiteral("%1 is not a manifest.").arg(path));
            } else {
                return failure(QStringLiteral("%1 is not a manifest.").arg(path));
            }
            m.items.insert(QString::fromStdString(it.name()), item);
        }
        *out = std::move(m);
        return RepositoryResult::success();
    } catch (...) {
        return failure(QStringLiteral("%1 is not a manifest.").arg(path));
    }
}

namespace {

// `text` as a JSON string: quotes, backslashes and control characters
// escaped, the rest as UTF-8 (what the strict reader takes back as it was).
void appendJsonString(QByteArray* out, const QByteArray& text)
{
    out->append('"');
    for (const char ch : text) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass for control characters below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out->append('\\');
            out->append(ch);
        } else if (c < 0x20) {
            static const char hex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out->append(escaped, sizeof escaped);
        } else {
            out->append(ch);
        }
    }
    out->append('"');
}

} // namespace

// Makes and opens the parent folder, then leaves the writing to writeIn(), which works relative to
// that open folder.
RepositoryResult FileManifest::write(const QString& path) const
{
    const QFileInfo fi(path);
    if (!QDir().mkpath(fi.absolutePath()))
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Cannot create the folder of %1.").arg(path));
    int err = 0;
    const DirHandle dir = DirHandle::open(QFile::encodeName(fi.absolutePath()), DirHandle::Access::Read, &err);
    if (!dir.isOpen())
        return RepositoryResult::failure(RepositoryError::WriteFailed,
                                         QStringLiteral("Cannot write %1: %2.").arg(path, QString::fromLocal8Bit(std::strerror(err))));
    return writeIn(dir, QFile::encodeName(fi.fileName()), path);
}

RepositoryResult FileManifest::writeIn(const DirHandle& dir, const QByteArray& name, const QString& path) const
{
    // Written as it is made, a block at a time: a package of many files must
    // not need its manifest in memory twice more (a document tree and its text).
    // Replaced in one rename, its data on disk before it (the install syncs
    // the folder before its record names the manifest).
    const QByteArray temporary = name + ".new";
    // Holds the first error of the whole sequence. Once it is set, put() writes nothing, the loop
    // over the items ends, and sync and rename are skipped, so control falls through to the
    // cleanup.
    int err = 0;
    OwnedFd f(dir.openFile(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0666, &err));
    QByteArray block;
    constexpr int kBlock = 256 << 10;
    block.reserve(kBlock + 4096);
    // Writes the block out once it holds 256 KiB, or whatever is left when `last` is set. It is
    // called between entries, so a block may exceed that size by one entry.
    const auto put = [&](bool last) {
        if (err == 0 && (last || block.size() >= kBlock)) {
            err = DescriptorWrite::writeAll(f.get(), block.constData(), block.size());
            block.clear();
        }
    };
    block.append("{\"files\":{");
    bool first = true;
    // QMap iterates in key order and the fixed keys are written in sorted order too, so equal
    // manifests give identical bytes.
    for (auto it = items.constBegin(); it != items.constEnd() && err == 0; ++it) {
        if (!first)
            block.append(',');
        first = false;
        appendJsonString(&block, it.key().toUtf8());
        if (it->symlink) {
            block.append(":{\"symlink\":");
            appendJsonString(&block, it->target);
            block.append('}');
        } else {
            block.append(":{\"sha256\":");
            appendJsonString(&block, it->sha256.toHex());
            block.append(",\"size\":" + QByteArray::number(it->size) + '}');
        }
        put(false);
    }
    block.append("},\"format\":1,\"sha256\":");
    appendJsonString(&block, archiveSha256.toUtf8());
    block.append(",\"version\":");
    appendJsonString(&block, version.toUtf8());
    block.append("}\n");
    put(true);
    if (err == 0 && ::fdatasync(f.get()) != 0)
        err = errno;
    // Some file systems report a failed write only at the close.
    if (f.get() >= 0 && ::close(f.release()) != 0 && err == 0 && errno != EINTR)
        err = errno;
    // The rename happens only after write, sync and close have all succeeded; until then an
    // earlier manifest under `name` stays as it was.
    if (err == 0)
        err = dir.rename(temporary, dir, name);
    if (err != 0) {
        (void)dir.removeFile(temporary);
        return RepositoryResult::failure(RepositoryError::WriteFailed,
                                         QStringLiteral("Cannot write %1: %2.").arg(path, QString::fromLocal8Bit(std::strerror(err))));
    }
    return RepositoryResult::success();
}

// Works in two passes: the walk sorts entries into added and changed and notes the known ones in
// `seen`; manifest paths not seen are then missing.
FileManifest::Differences FileManifest::compare(const QString& dir, QString* why) const
{
    Differences d;
    const QString root = QDir::cleanPath(dir);
    QMap<QString, bool> seen;
    std::unique_ptr<QDirIterator> it(walk(root));
    while (it->hasNext()) {
        const QString path = it->next();
        const QFileInfo fi = it->fileInfo();
        // Folders have no items, so an extra or lost empty folder is no difference. A link to a
        // folder does have one and must go on.
        if (fi.isDir() && !fi.isSymLink())
            continue;
        const QString rel = path.mid(root.size() + 1);
        const auto expected = items.constFind(rel);
        if (expected == items.constEnd()) {
            d.added.append(rel);
            continue;
        }
        // Noted before the content is compared, so a changed file is not reported as missing as
        // well.
        seen.insert(rel, true);
        Item actual;
        if (fi.isSymLink()) {
            actual.symlink = true;
            actual.target = linkText(path);
        } else {
            actual.size = fi.size();
            // The size tells most changes without reading the file.
            if (expected->symlink || actual.size != expected->size) {
                d.changed.append(rel);
                continue;
            }
            if (!hashFile(path, &actual.sha256)) {
                *why = QStringLiteral("cannot read %1").arg(path);
                // The result is partial here: unsorted, with `missing` still empty. *why is not
                // cleared on success, so callers should pass an empty string and look at it first.
                return d;
            }
        }
        if (!(actual == *expected))
            d.changed.append(rel);
    }
    for (auto e = items.constBegin(); e != items.constEnd(); ++e) {
        if (!seen.contains(e.key()))
            d.missing.append(e.key());
    }
    // The walk has no fixed order, so these two are sorted; `missing` already follows the map's
    // key order.
    d.added.sort();
    d.changed.sort();
    return d;
}

} // namespace ovrarepo
