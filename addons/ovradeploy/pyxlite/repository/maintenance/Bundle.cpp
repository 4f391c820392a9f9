/*
 * Writes a repository's signed index and chosen archives into one tar, and installs packages from
 * such a tar. Both directions share the listing: listingJson() writes it, parseListing() reads it
 * back, and its order is the order of the entries. Import reads the tar once from front to back,
 * so the steps must keep their order: listing, index and signature, index check, archives, end of
 * the file. Only after that do the archives move to the store's partial paths, and a local
 * RepositoryPackageSource installs them one after the other.
 */
#include "Bundle.h"

#include "DiskSpace.h"
#include "Ed25519.h"
#include "IndexService.h"
#include "PackageLock.h"
#include "PackageStore.h"
#include "RepositoryIndex.h"
#include "RepositoryPackageSource.h"
#include "SerialStore.h"
#include "Sha256.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMap>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUrl>

#include <archive.h>
#include <archive_entry.h>
#include <json/json.h>

#include <memory>

namespace ovrarepo {

namespace {


const char kListingName[] = "ovra-bundle.json";
const char kIndexName[] = "index.json";
const char kSignatureName[] = "index.json.sig";
constexpr qint64 kMaxListingBytes = 1 << 20;
constexpr qint64 kMaxIndexBytes = 16 << 20;
constexpr qint64 kMaxSignatureBytes = 4096;
constexpr int kMaxArchives = 10000;
// Archives are copied in pieces of 1 MiB, so memory use does not grow with their size.
constexpr qint64 kCopyChunk = 1 << 20;
constexpr int kLockTimeoutMs = 10000;
// A tar block, and the end marker: two blocks of zeros.
constexpr qint64 kTarBlock = 512;
constexpr int kTarEndMarkerBytes = 2 * 512;
// libarchive's tar record: the most zeros that may follow the end marker.
constexpr qint64 kMaxTailBytes = 10240;

// Refusals of the bundle's content share this prefix and the InvalidInput category; failures of
// the disk or of the settings build their result directly.
RepositoryResult refused(const QString& why)
{
    return RepositoryResult::failure(RepositoryError::InvalidInput, QStringLiteral("the bundle was refused: %1").arg(why));
}

// Refused for what the index check found: its category (signature, rollback,
// expiry, format) stays.
RepositoryResult refused(const RepositoryResult& why)
{
    // Starts from the plain refusal for its prefix, then puts the category, code and detail of the
    // cause back over InvalidInput.
    RepositoryResult r = refused(why.message);
    r.error = why.error;
    r.code = why.code;
    r.detail = why.detail;
    return r;
}

// The deleters let unique_ptr free the libarchive handles on each early return.
struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// One file of the bundle. Its place in the listing has a meaning: 0 is the index, 1 the signature,
// and the archives start at 2.
struct Listed {
    QString name;
    qint64 size = 0;
    QString sha256;
};

QByteArray listingJson(const QVector<Listed>& files)
{
    Json::Value list(Json::arrayValue);
    for (const Listed& f : files) {
        Json::Value o(Json::objectValue);
        o["name"] = f.name.toStdString();
        // Json::Int64 keeps sizes beyond 2 GiB whole; parseListing() reads them back with
        // asInt64().
        o["size"] = Json::Int64(f.size);
        o["sha256"] = f.sha256.toStdString();
        list.append(o);
    }
    Json::Value doc(Json::objectValue);
    doc["format"] = 1;
    doc["files"] = list;
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return QByteArray::fromStdString(Json::writeString(b, doc) + '\n');
}

// Lower case only: digests are compared as plain strings here, so one spelling has to hold for
// them.
bool isHex64(const QString& s)
{
    if (s.size() != 64)
        return false;
    for (const QChar c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Appends to `out` as it goes, so after a refusal `out` may hold the files before the bad one;
// importFrom() returns at once then and does not use them.
RepositoryResult parseListing(const QByteArray& bytes, QVector<Listed>* out)
{
    Json::Value v;
    Json::CharReaderBuilder builder;
    // Strict mode turns away comments, repeated keys and text after the document, so the listing
    // has a single reading.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // JsonCpp can throw, for example when values are nested too deeply; the exception becomes a
    // refusal instead of leaving the function.
    try {
        // isObject() stands before the lookups by name, since JsonCpp does not allow such a lookup
        // in an array or a number.
        if (!reader->parse(bytes.constData(), bytes.constData() + bytes.size(), &v, &errors) || !v.isObject()
            || !v["format"].isInt() || v["format"].asInt() != 1 || !v["files"].isArray())
            return refused(QStringLiteral("its listing is not one"));
        const Json::Value& files = v["files"];
        // The index and the signature are required, so 2 files are the least; the most is 10002,
        // which is 10000 archives and those two.
        if (files.size() < 2 || files.size() > static_cast<Json::ArrayIndex>(kMaxArchives + 2))
            return refused(QStringLiteral("its listing names %1 files").arg(files.size()));
        QStringList seen;
        for (Json::ArrayIndex i = 0; i < files.size(); ++i) {
            const Json::Value& f = files[i];
            if (!f.isObject() || !f["name"].isString() || !f["size"].isInt64() || f["size"].asInt64() < 0 || !f["sha256"].isString())
                return refused(QStringLiteral("its listing is not one"));
            Listed l{QString::fromStdString(f["name"].asString()), f["size"].asInt64(), QString::fromStdString(f["sha256"].asString())};
            // importFrom() reads entries 0 and 1 by position, so their names are fixed. From entry
            // 2 on the name becomes a file name in the import's work folder: it must be a valid
            // archive name and must not repeat, or the second file would overwrite the first.
            const bool nameOk = i == 0 ? l.name == QLatin1String(kIndexName)
                                : i == 1 ? l.name == QLatin1String(kSignatureName)
                                         : RepositoryIndex::isValidArchiveFile(l.name) && !seen.contains(l.name);
            if (!nameOk || !isHex64(l.sha256))
                return refused(QStringLiteral("its listing names \"%1\"").arg(l.name));
            seen.append(l.name);
            out->append(l);
        }
        return RepositoryResult::success();
    } catch (...) {
        return refused(QStringLiteral("its listing is not one"));
    }
}

// Reads the next entry's data into memory (at most `max` bytes).
RepositoryResult readSmall(archive* a, qint64 size, qint64 max, QByteArray* out)
{
    // The size is the bundle's own claim, so it is bounded before the buffer is allocated; the
    // bound also keeps the cast to int in range.
    if (size > max)
        return refused(QStringLiteral("an entry is larger than %1 bytes").arg(max));
    out->resize(static_cast<int>(size));
    // Each round asks for what is still missing. A return of 0 before `size` bytes are in means
    // that the data ended early; a size of 0 runs no round and succeeds.
    for (qint64 done = 0; done < size;) {
        const la_ssize_t n = archive_read_data(a, out->data() + done, static_cast<size_t>(size - done));
        if (n <= 0)
            return refused(QStringLiteral("it is damaged or cut short"));
        done += n;
    }
    return RepositoryResult::success();
}

// Moves the reader to the next entry and compares its header with the listing. The data stays
// unread, so the caller must read it before asking for another entry.
RepositoryResult nextEntry(archive* a, const Listed& expected)
{
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF)
        return refused(QStringLiteral("it ends before %1").arg(expected.name));
    // ARCHIVE_WARN is refused along with the real errors: only a header read without any complaint
    // goes on.
    if (r != ARCHIVE_OK)
        return refused(QStringLiteral("it is damaged: %1").arg(QString::fromLocal8Bit(archive_error_string(a))));
    const char* name = archive_entry_pathname(e);
    // A link or a folder under the expected name fails too. The size has to be set and equal, as
    // the callers go on to use the listed size as the length of the entry.
    if (name == nullptr || QString::fromUtf8(name) != expected.name || archive_entry_filetype(e) != AE_IFREG
        || !archive_entry_size_is_set(e) || archive_entry_size(e) != expected.size)
        return refused(QStringLiteral("an entry is not %1 as its listing says").arg(expected.name));
    return RepositoryResult::success();
}

} // namespace

// Checks first and writes afterwards: `out` is not touched until the index and each named archive
// have passed. An empty `packages` gives a bundle of the listing, the index and the signature
// alone. `bytes` is set on success only.
RepositoryResult Bundle::exportTo(const QString& repo, const QStringList& packages, const RepositorySettings& settings,
                                  const QString& out, qint64* bytes)
{
    QFile indexFile(repo + QLatin1Char('/') + QLatin1String(kIndexName));
    QFile sigFile(repo + QLatin1Char('/') + QLatin1String(kSignatureName));
    if (!indexFile.open(QIODevice::ReadOnly) || !sigFile.open(QIODevice::ReadOnly))
        return RepositoryResult::failure(RepositoryError::InvalidInput, QStringLiteral("%1 holds no signed index").arg(repo));
    // Reads one byte past the limit, so that a file that is too large shows by the size of what
    // was read: 16 MiB and 1 byte can only come from a file above 16 MiB.
    const QByteArray index = indexFile.read(kMaxIndexBytes + 1);
    const QByteArray sig = sigFile.read(kMaxSignatureBytes + 1);
    if (index.size() > kMaxIndexBytes || sig.size() > kMaxSignatureBytes)
        return RepositoryResult::failure(RepositoryError::InvalidInput, QStringLiteral("the index of %1 is too large").arg(repo));
    RepositoryIndex parsed;
    // Without a key the index is only parsed for its entries; importFrom() demands one. The 0 is
    // passed where importFrom() gives the newest serial of the stores.
    const RepositoryResult checked = settings.publicKeys.isEmpty()
                                         ? RepositoryIndex::parse(index, settings.isValidPackageName, &parsed)
                                         : IndexService::checkSigned(index, sig, settings, 0, &parsed);
    if (!checked.ok())
        return checked;

    // The hashes are taken of the arrays that are written further down, so listing and entries
    // agree even if the files change on disk meanwhile.
    QVector<Listed> listed{{QLatin1String(kIndexName), index.size(), Sha256::hexOf(index)},
                           {QLatin1String(kSignatureName), sig.size(), Sha256::hexOf(sig)}};
    // Two blank paths keep `paths` in step with `listed`: entries 0 and 1 are written from memory,
    // and from 2 on paths[i] is the file of listed[i].
    QStringList paths{QString(), QString()};
    for (const QString& package : packages) {
        const IndexEntry* entry = parsed.find(package);
        if (entry == nullptr)
            return RepositoryResult::failure(RepositoryError::UnknownPackage, QStringLiteral("the repository does not offer %1").arg(package));
        const QString path = repo + QLatin1Char('/') + entry->file;
        // Checked here so that a damaged repository makes no bundle.
        if (QFileInfo(path).size() != entry->size || Sha256::hexOfFile(path) != entry->sha256)
            return RepositoryResult::failure(RepositoryError::ChecksumMismatch,
                                             QStringLiteral("%1 is missing or not the archive the index names").arg(path));
        // Size and digest come from the index, which the check above has just found equal to those
        // of the file.
        listed.append({entry->file, entry->size, entry->sha256});
        paths.append(path);
    }

    // QSaveFile collects the output in a temporary file; a return before commit() leaves an
    // existing `out` as it was.
    QSaveFile file(out);
    if (!file.open(QIODevice::WriteOnly))
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("cannot write %1: %2").arg(out, file.errorString()));
    // Declared after `file`, so it is destroyed first: on an early return libarchive may still
    // flush to the descriptor, which has to be open then.
    const std::unique_ptr<archive, WriteDeleter> w(archive_write_new());
    // Restricted pax writes plain ustar headers and adds pax ones only where an entry needs them.
    archive_write_set_format_pax_restricted(w.get());
    // libarchive writes to the descriptor itself, so nothing here may write through `file` in
    // between. It does not close a descriptor it was given, and commit() still finds it open.
    if (archive_write_open_fd(w.get(), file.handle()) != ARCHIVE_OK)
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("cannot write %1").arg(out));
    // The header states the size before the data follows, so `data` has to write exactly `size`
    // bytes. It runs only once the header has been written.
    const auto writeEntry = [&](const QString& name, qint64 size, const std::function<bool()>& data) {
        const std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
        archive_entry_set_pathname(e.get(), name.toUtf8().constData());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_size(e.get(), size);
        return archive_write_header(w.get(), e.get()) == ARCHIVE_OK && data();
    };
    // A short write counts as a failure; an empty array has nothing to write and succeeds.
    const auto writeBytes = [&](const QByteArray& b) {
        return b.isEmpty() || archive_write_data(w.get(), b.constData(), static_cast<size_t>(b.size())) == b.size();
    };
    const QByteArray listing = listingJson(listed);
    // The && chain keeps the order of the entries and stops at the first failure.
    bool ok = writeEntry(QLatin1String(kListingName), listing.size(), [&] { return writeBytes(listing); })
              && writeEntry(QLatin1String(kIndexName), index.size(), [&] { return writeBytes(index); })
              && writeEntry(QLatin1String(kSignatureName), sig.size(), [&] { return writeBytes(sig); });
    for (int i = 2; ok && i < listed.size(); ++i) {
        ok = writeEntry(listed[i].name, listed[i].size, [&] {
            QFile in(paths[i]);
            if (!in.open(QIODevice::ReadOnly))
                return false;
            QByteArray buf;
            while (!(buf = in.read(kCopyChunk)).isEmpty()) {
                if (!writeBytes(buf))
                    return false;
            }
            // read() gives an empty array both at the end of the file and on an error; the error
            // state tells the two apart.
            return in.error() == QFileDevice::NoError;
        });
    }
    // Closing writes the end marker and what libarchive still buffers, so it must succeed before
    // commit() puts the file in place. importFrom() refuses a tar without that marker.
    ok = ok && archive_write_close(w.get()) == ARCHIVE_OK;
    if (!ok || !file.commit())
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("cannot write %1").arg(out));
    *bytes = QFileInfo(out).size();
    return RepositoryResult::success();
}

// Works in two stages. Until the end of the tar has been checked, a failure returns with nothing
// placed in the store. After that each package has its own outcome, and the result is a success
// even when some of them failed, so a caller has to look at `installed` as well.
RepositoryResult Bundle::importFrom(const QString& bundle, const QString& root, const RepositorySettings& settings,
                                    QVector<Installed>* installed)
{
    // The url may be missing or out of reach: the key is what counts.
    if (!settings.problem.isEmpty() && (settings.problemKey.isEmpty() || settings.problemKey == QLatin1String("publicKey")))
        return RepositoryResult::failure(RepositoryError::InvalidSettings, settings.problem);
    if (settings.publicKeys.isEmpty() || settings.isValidPackageName == nullptr)
        return RepositoryResult::failure(RepositoryError::InvalidSettings,
                                         QStringLiteral("the host settings need [repository] publicKey to check a bundle"));
    const PackageStore store(root);
    const RepositoryResult prepared = store.prepare();
    if (!prepared.ok())
        return prepared;
    const std::unique_ptr<archive, ReadDeleter> a(archive_read_new());
    // Only plain tar is enabled and no compression filter, which lets archive_filter_bytes()
    // further down serve as an offset in the bundle file.
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), QFile::encodeName(bundle).constData(), 1 << 16) != ARCHIVE_OK)
        return refused(QStringLiteral("%1 cannot be read as one: %2").arg(bundle, QString::fromLocal8Bit(archive_error_string(a.get()))));

    archive_entry* first = nullptr;
    if (archive_read_next_header(a.get(), &first) != ARCHIVE_OK || first == nullptr || archive_entry_pathname(first) == nullptr
        || QByteArray(archive_entry_pathname(first)) != kListingName || archive_entry_filetype(first) != AE_IFREG)
        return refused(QStringLiteral("it does not open with its listing"));
    QByteArray listingBytes;
    // No listing vouches for the size of the listing itself, so 1 MiB is its only bound.
    RepositoryResult r = readSmall(a.get(), archive_entry_size(first), kMaxListingBytes, &listingBytes);
    QVector<Listed> listed;
    if (r.ok())
        r = parseListing(listingBytes, &listed);
    if (!r.ok())
        return r;

    QByteArray index, sig;
    // Round 0 fills `index` and round 1 `sig`. parseListing() has made sure that both are listed,
    // and in this order.
    for (int i = 0; i < 2; ++i) {
        r = nextEntry(a.get(), listed[i]);
        if (r.ok())
            r = readSmall(a.get(), listed[i].size, i == 0 ? kMaxIndexBytes : kMaxSignatureBytes, i == 0 ? &index : &sig);
        if (!r.ok())
            return r;
        // The listing carries no signature, so a match here only shows that the entry is the
        // listed one; checkSigned() below decides whether the index is accepted.
        if (Sha256::hexOf(i == 0 ? index : sig) != listed[i].sha256)
            return refused(QStringLiteral("%1 is not the one its listing names").arg(listed[i].name));
    }
    RepositoryIndex parsed;
    // The newest serial found in the stores of this root is handed over as the floor, so that an
    // older index is refused although its signature is good.
    r = IndexService::checkSigned(index, sig, settings, IndexService::newestSerial(IndexService::serialStores(root, settings)), &parsed);
    if (!r.ok())
        return refused(r);
    // The index is keyed by package but the listing names files, so the lookup is turned around
    // here.
    QMap<QString, QString> packageOfFile;
    for (auto it = parsed.packages().constBegin(); it != parsed.packages().constEnd(); ++it)
        packageOfFile.insert(it->file, it.key());

    // Archives go to a folder of this import first: nothing reaches the
    // client's partial files until the whole bundle has passed.
    QTemporaryDir work(PackageStore(root).workFolderTemplate(QStringLiteral("import")));
    // The folder is deleted when `work` goes out of scope, on each return, together with archives
    // that were not moved out and the copy of the index made below.
    if (!work.isValid())
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("cannot create a folder below %1").arg(root));
    // An archive that has passed its own checks and waits in the work folder for the rest of the
    // bundle to pass.
    struct Arrived {
        QString package;
        IndexEntry entry;
        QString path;
    };
    QVector<Arrived> arrived;
    // The buffer needs no initial value, as only the `n` bytes just read into it are used.
    QByteArray buf(static_cast<int>(kCopyChunk), Qt::Uninitialized);
    for (int i = 2; i < listed.size(); ++i) {
        const Listed& l = listed[i];
        const QString package = packageOfFile.value(l.name);
        // A file the index does not name yields an empty package and so a null entry. Size and
        // digest must equal those of the index too, not only those of the listing.
        const IndexEntry* entry = package.isEmpty() ? nullptr : parsed.find(package);
        if (entry == nullptr || entry->size != l.size || entry->sha256 != l.sha256)
            return refused(QStringLiteral("%1 is not an archive its index names").arg(l.name));
        r = nextEntry(a.get(), l);
        if (!r.ok())
            return r;
        // Asked anew before each archive is written, as the earlier ones already take up room in
        // the work folder.
        r = DiskSpace::checkRoomFor(store, package, *entry, QString());
        if (!r.ok())
            return r;
        QFile outFile(work.filePath(l.name));
        if (!outFile.open(QIODevice::WriteOnly))
            return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("cannot write %1").arg(outFile.fileName()));
        Sha256 hash;
        qint64 total = 0;
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), buf.data(), static_cast<size_t>(buf.size()));
            if (n < 0)
                return refused(QStringLiteral("it is damaged in %1").arg(l.name));
            if (n == 0)
                break;
            // Counted before the write, so surplus data is refused before it reaches the disk. For
            // a listed size of 1500000 the rounds bring 1048576 and 451424 bytes, then 0 ends the
            // loop with `total` equal to the size.
            total += n;
            if (total > l.size)
                return refused(QStringLiteral("%1 is longer than listed").arg(l.name));
            hash.add(buf.constData(), n);
            if (outFile.write(buf.constData(), n) != n)
                return RepositoryResult::failure(RepositoryError::WriteFailed,
                                                 QStringLiteral("cannot write %1: %2").arg(outFile.fileName(), outFile.errorString()));
        }
        // Closing flushes what QFile still buffers; later the file is moved by its name.
        outFile.close();
        if (total != l.size || hash.finishHex() != entry->sha256)
            return refused(QStringLiteral("%1 is not the archive its index names (cut short or altered)").arg(l.name));
        arrived.append({package, *entry, outFile.fileName()});
    }
    // Where the last entry's data (with its padding) ends: the end marker,
    // two blocks of zeros, must follow. libarchive takes a file that stops
    // here as ended, so a bundle cut inside the marker would pass unnoticed.
    const qint64 dataEnd = (archive_filter_bytes(a.get(), 0) + kTarBlock - 1) / kTarBlock * kTarBlock;
    // The rounding goes up to a whole block: 10300 bytes give (10300 + 511) / 512 * 512 = 10752,
    // while 10240 stays 10240. `dataEnd` has to be taken before the next header is read, since
    // that moves the reader on past the end marker.
    archive_entry* extra = nullptr;
    // One more entry would give ARCHIVE_OK and damage an error code, so anything but ARCHIVE_EOF
    // is refused.
    if (archive_read_next_header(a.get(), &extra) != ARCHIVE_EOF)
        return refused(QStringLiteral("it holds more than its listing names, or is damaged at its end"));
    {
        QFile whole(bundle);
        if (!whole.open(QIODevice::ReadOnly) || dataEnd <= 0 || !whole.seek(dataEnd))
            return refused(QStringLiteral("it is cut short at its end"));
        // The size test catches a cut inside the marker: with only its first block left, 512 bytes
        // are read instead of 1024.
        const QByteArray marker = whole.read(kTarEndMarkerBytes);
        if (marker.size() != kTarEndMarkerBytes || marker.count('\0') != marker.size())
            return refused(QStringLiteral("it is cut short at its end (its end marker is missing)"));
    }
    // Past the end marker a tar holds only the zeros that fill its last
    // record; anything else was added to the bundle.
    {
        QFile whole(bundle);
        // Taken after the reader has met the end, so it is the offset behind what libarchive
        // consumed. The limit of 10240 bytes on the rest also bounds the readAll() below.
        const qint64 end = archive_filter_bytes(a.get(), 0);
        if (!whole.open(QIODevice::ReadOnly) || end <= 0 || whole.size() - end > kMaxTailBytes || !whole.seek(end))
            return refused(QStringLiteral("something follows its end"));
        const QByteArray tail = whole.readAll();
        if (tail.count('\0') != tail.size())
            return refused(QStringLiteral("something follows its end"));
    }

    // Every check passed: the archives become complete downloads, each under
    // its package's lock, and the client installs them from there.
    for (const Arrived& p : arrived) {
        const QString partial = store.partialPath(p.package, p.entry.sha256);
        const std::unique_ptr<QLockFile> lock = PackageLock::lockFile(store.lockPath(p.package));
        // A package whose lock stays taken for 10 seconds is entered as failed and the others go
        // on. The install loop below finds that entry and passes the package over.
        if (!PackageLock::lockWithin(*lock, store.lockPath(p.package), kLockTimeoutMs)) {
            installed->append({p.package, p.entry.version, false, QStringLiteral("another process holds the lock of %1").arg(p.package)});
            continue;
        }
        // QFile::rename() does not overwrite, so an older partial download has to go first.
        QFile::remove(partial);
        const bool moved = QFile::rename(p.path, partial);
        // Released before the fetch below, as the client installs under this same lock.
        lock->unlock();
        if (!moved)
            installed->append({p.package, p.entry.version, false, QStringLiteral("cannot move the archive to %1").arg(partial)});
    }
    // This folder plays the repository for the client: the index and signature exactly as they
    // came in the bundle. The archives are not in it, as they already lie at their partial paths.
    const QString repo = work.filePath(QStringLiteral("repo"));
    QDir().mkpath(repo);
    for (const auto& [name, bytes] : {std::pair<const char*, const QByteArray&>{kIndexName, index}, {kSignatureName, sig}}) {
        QFile f(repo + QLatin1Char('/') + QLatin1String(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("cannot write %1").arg(f.fileName()));
    }
    // A copy, so the caller keeps its own url and policy; the public keys carry over, and so does
    // the package name check.
    RepositorySettings local = settings;
    local.url = QUrl::fromLocalFile(repo);
    local.updatePolicy = UpdatePolicy::Latest;
    local.indexMaxAgeSeconds = 3600;
    RepositoryPackageSource source(root, local);
    source.setJournalOperation(QStringLiteral("import"));
    for (const Arrived& p : arrived) {
        bool failedBefore = false;
        // An entry made by the loop above means that the archive never reached its place, and one
        // outcome per package is enough. `installed` should come in empty, since an older entry
        // for a package would make this loop skip it.
        for (const Installed& i : *installed)
            failedBefore = failedBefore || i.package == p.package;
        if (failedBefore)
            continue;
        // The loop turns the asynchronous fetch into a wait. The callback writes to locals of this
        // round, which is why the round does not end before the answer.
        QEventLoop loop;
        bool answered = false;
        Installed outcome{p.package, p.entry.version, false, QString()};
        source.fetch(p.package, nullptr, [&](bool ok, const QString& why) {
            answered = true;
            outcome.error = why;
            loop.quit();
            (void)ok;
        });
        // fetch() may answer before it returns. quit() has no effect on a loop that does not run
        // yet, so exec() would then wait for an answer already given.
        if (!answered)
            loop.exec();
        // The store has the last word, not the callback's flag: the outcome is good only if the
        // store finds this very entry current.
        outcome.ok = store.isCurrent(p.package, p.entry);
        if (!outcome.ok && outcome.error.isEmpty())
            outcome.error = QStringLiteral("%1 was not installed").arg(p.package);
        installed->append(outcome);
    }
    return RepositoryResult::success();
}

} // namespace ovrarepo
