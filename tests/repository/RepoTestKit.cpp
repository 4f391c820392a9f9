#include "RepoTestKit.h"

#include "EventLoopWait.h"

#include "host/zpluginconfig.h"
#include "repository/unpack/ArchiveExtractor.h"
#include "repository/trust/ChunkVerifier.h"
#include "repository/trust/Ed25519.h"
#include "repository/trust/RepositoryIndex.h"
#include "repository/core/Sha256.h"

#include <QDir>
#include <QThreadPool>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace repotest {
namespace {

// Something that exists and is not a regular file (following symlinks, as
// reading does): a FIFO would block a read.
bool isSpecialFile(const QString& path)
{
    struct stat st {};
    // A path that cannot be examined, such as a dangling symlink, gives false. A folder gives
    // true, so rootState asks isDir() before it asks this.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode);
}

} // namespace

Key makeKey(const QString& dir, const QString& name)
{
    Key k;
    k.privateKeyPath = dir + '/' + name + ".pem";
    const ovrarepo::RepositoryResult r = ovrarepo::RepositoryPublisher::keygen(k.privateKeyPath, &k.publicBase64);
    EXPECT_TRUE(r.ok()) << r.message.toStdString();
    // Both forms of the public key are kept: settingsFor hands the raw bytes to the client.
    k.publicRaw = QByteArray::fromBase64(k.publicBase64.toLatin1());
    return k;
}

// Adds to what is in `dir` and overwrites files of the same name; nothing is removed. A failed
// ASSERT leaves this function only, and the caller goes on.
void writeTree(const QString& dir, const Tree& files)
{
    for (auto it = files.begin(); it != files.end(); ++it) {
        const QString path = dir + '/' + it.key();
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        ASSERT_EQ(f.write(it.value()), it.value().size());
    }
}

Tree readTree(const QString& dir)
{
    Tree out;
    // System makes the listing include FIFOs and devices, which would otherwise go unnoticed.
    // Folders are not listed, so an empty one leaves no trace in the tree.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (isSpecialFile(path)) {
            out.insert(QDir(dir).relativeFilePath(path), "<not a regular file>");
            continue;
        }
        QFile f(path);
        // A file that cannot be opened is left out, so a comparison shows it as absent.
        if (f.open(QIODevice::ReadOnly))
            out.insert(QDir(dir).relativeFilePath(path), f.readAll());
    }
    return out;
}

QByteArray randomBytes(int n)
{
    QByteArray out(n, Qt::Uninitialized);
    auto* words = reinterpret_cast<quint32*>(out.data());
    // Fills whole 32-bit words; the loop below adds the up to three bytes that remain. With n =
    // 10, two words cover bytes 0 to 7 and the loop sets 8 and 9.
    QRandomGenerator::global()->fillRange(words, static_cast<qsizetype>(n / 4));
    for (int i = n / 4 * 4; i < n; ++i)
        out[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return out;
}

quint64 publish(const QString& content, const QString& repo, const Key& key, ovrarepo::ArchiveFormat format, qint64 chunkSize)
{
    const auto r = ovrarepo::RepositoryPublisher::pack(content, repo, key.privateKeyPath, format, chunkSize);
    EXPECT_TRUE(r.result.ok()) << r.result.message.toStdString();
    return r.serial;
}

Entry publishedEntry(const QString& repo, const QString& package)
{
    QFile f(repo + "/index.json");
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    ovrarepo::RepositoryIndex index;
    const ovrarepo::RepositoryResult r = ovrarepo::RepositoryIndex::parse(f.readAll(), &zpluginconfig::isValidPackageName, &index);
    EXPECT_TRUE(r.ok()) << r.message.toStdString();
    const ovrarepo::IndexEntry* e = index.find(package);
    EXPECT_NE(e, nullptr) << package.toStdString();
    // EXPECT_NE does not stop the function, so null has to be handled before the dereference
    // below.
    if (e == nullptr)
        return {};
    // Returned as a copy, because `e` points into the local index.
    return *e;
}

void writeIndex(const QString& repo, quint64 serial, const QMap<QString, Entry>& packages, const Key& key)
{
    ovrarepo::RepositoryIndex index;
    index.setSerial(serial);
    for (auto it = packages.begin(); it != packages.end(); ++it)
        index.setPackage(it.key(), *it);
    writeSignedIndexBytes(repo, index.toJson(), key);
}

void writeSignedIndexBytes(const QString& repo, const QByteArray& bytes, const Key& key)
{
    QFile pem(key.privateKeyPath);
    ASSERT_TRUE(pem.open(QIODevice::ReadOnly));
    QByteArray sig;
    const ovrarepo::RepositoryResult r = ovrarepo::Ed25519::sign(pem.readAll(), bytes, &sig);
    ASSERT_TRUE(r.ok()) << r.message.toStdString();
    writeTree(repo, {{"index.json", bytes}, {"index.json.sig", sig.toBase64() + "\n"}});
}

Entry entryFor(const QString& repo, const QString& archive, const QString& version, qint64 chunkSize)
{
    const QString path = repo + '/' + archive;
    Entry e;
    e.version = version;
    e.file = archive;
    e.size = QFileInfo(path).size();
    e.sha256 = ovrarepo::Sha256::hexOfFile(path);
    // With a chunk size of 0 or less the entry keeps its defaults for chunks, chunk size and
    // unpacked size.
    if (chunkSize > 0) {
        QString sha;
        EXPECT_TRUE(ovrarepo::ChunkVerifier::hashFile(path, chunkSize, &e.chunks, &sha).ok());
        e.chunkSize = chunkSize;
        // When the size cannot be worked out, a negative value is raised to 0 and a partial sum is
        // kept: -1 becomes 0, 700 stays 700.
        QString why;
        // A hostile archive may not be readable to the end: then the index
        // names what it declares so far.
        if (!ovrarepo::ArchiveExtractor::unpackedSizeOf(path, &e.unpackedSize, &why))
            e.unpackedSize = qMax<qint64>(0, e.unpackedSize);
    }
    return e;
}

QByteArray gzipped(const QByteArray& data)
{
    QByteArray out(data.size() + (64 << 10), Qt::Uninitialized); // random data grows by a little
    size_t used = 0;
    archive* a = archive_write_new();
    // The raw format adds no container around the data, so the output is just the gzip stream. It
    // takes a single entry, which must be a regular file.
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    // A last block of 1 byte means no padding, so `used` ends up as the length of the stream
    // itself.
    archive_write_set_bytes_in_last_block(a, 1);
    EXPECT_EQ(archive_write_open_memory(a, out.data(), static_cast<size_t>(out.size()), &used), ARCHIVE_OK) << archive_error_string(a);
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, data.size());
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    EXPECT_EQ(archive_write_data(a, data.constData(), static_cast<size_t>(data.size())), data.size()) << archive_error_string(a);
    archive_entry_free(e);
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
    archive_write_free(a);
    // `used` is final only after the close, which writes out what the compressor still held.
    out.resize(static_cast<int>(used));
    return out;
}

void writeArchive(const QString& path, const QVector<ArchiveItem>& items)
{
    archive* a = archive_write_new();
    ASSERT_NE(a, nullptr);
    // The suffix decides: .zip, .tar.zst, and a gzipped tar for any other name.
    if (path.endsWith(".zip")) {
        archive_write_set_format_zip(a);
    } else {
        // Writes plain tar headers and adds pax ones where an entry needs them, as a sparse file
        // does.
        archive_write_set_format_pax_restricted(a);
        if (path.endsWith(".tar.zst"))
            archive_write_add_filter_zstd(a);
        else
            archive_write_add_filter_gzip(a);
    }
    ASSERT_EQ(archive_write_open_filename(a, QFile::encodeName(path).constData()), ARCHIVE_OK);
    for (const ArchiveItem& item : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, item.name.constData());
        // A fixed time keeps the clock out of the entry headers.
        archive_entry_set_mtime(e, 946684800, 0);
        switch (item.kind) {
        case ArchiveItem::File:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_size(e, item.content.size());
            break;
        case ArchiveItem::Dir:
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
            break;
        case ArchiveItem::Symlink:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_perm(e, 0777);
            archive_entry_copy_symlink(e, item.link.constData());
            break;
        case ArchiveItem::Hardlink:
            // A hard link is a regular-file entry with a link name and without data of its own.
            // The name it links to should come earlier in the list, so that it exists when the
            // link is unpacked.
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_copy_hardlink(e, item.link.constData());
            break;
        case ArchiveItem::Fifo:
            archive_entry_set_filetype(e, AE_IFIFO);
            archive_entry_set_perm(e, 0644);
            break;
        case ArchiveItem::CharDevice:
            archive_entry_set_filetype(e, AE_IFCHR);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_rdev(e, makedev(1, 3));
            break;
        case ArchiveItem::Sparse:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            // For a sparse item `link` holds the full size as decimal text, `content` the one data
            // region and `dataAt` its offset. With "3145728", 1048576 and 70000 bytes, the holes
            // run from 0 to 1048576 and from 1118576 to the end.
            archive_entry_set_size(e, item.link.toLongLong());
            archive_entry_sparse_add_entry(e, item.dataAt, item.content.size());
            break;
        }
        // Comes after the switch so that it replaces the default of the kind. A negative value
        // keeps the default; 0 is a real mode.
        if (item.perm >= 0)
            archive_entry_set_perm(e, static_cast<mode_t>(item.perm));
        // A warning only for names that are not UTF-8, which some tests want.
        EXPECT_GE(archive_write_header(a, e), ARCHIVE_WARN) << archive_error_string(a);
        if (item.kind == ArchiveItem::File && !item.content.isEmpty()) {
            EXPECT_EQ(archive_write_data(a, item.content.constData(), static_cast<size_t>(item.content.size())), item.content.size());
        }
        if (item.kind == ArchiveItem::Sparse) {
            // The writer takes the whole file and keeps the data regions only.
            QByteArray whole(static_cast<int>(item.link.toLongLong()), '\0');
            // Replaces as many bytes as it inserts, so the length stays the declared size as long
            // as the region ends within it.
            whole.replace(static_cast<int>(item.dataAt), item.content.size(), item.content);
            EXPECT_EQ(archive_write_data(a, whole.constData(), static_cast<size_t>(whole.size())), whole.size());
        }
        archive_entry_free(e);
    }
    // The close writes the end of the archive. Before it the file is incomplete and must not be
    // measured or hashed.
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

ovrarepo::RepositorySettings settingsFor(const QUrl& url, const Key& key)
{
    ovrarepo::RepositorySettings s;
    s.url = url;
    s.publicKeys = {key.publicRaw};
    s.isValidPackageName = &zpluginconfig::isValidPackageName;
    s.connectTimeoutMs = 5000;
    s.stallTimeoutMs = 5000;
    // Retries as in production, only quicker.
    s.retryDelayMs = 50;
    s.retryAfterCapMs = 300;
    s.transferRetryDelayMs = 50;
    s.transferRetryCapMs = 300;
    return s;
}

FetchOutcome fetchAndWait(ZPackageSource& source, const QString& package, int timeoutMs)
{
    FetchProbe probe;
    source.fetch(package, probe.progress(), probe.done());
    EXPECT_TRUE(probe.wait(timeoutMs)) << "no done for " << package.toStdString();
    // wait() lets pending events run after the first `done`, so a second one would be counted
    // here; a timeout gives 0.
    EXPECT_EQ(probe.doneCalls(), 1) << package.toStdString();
    // With ok, the text is empty or the warning of an installed copy served.
    if (!probe.ok()) {
        EXPECT_FALSE(probe.error().isEmpty()) << "a failure without a reason";
    }
    return {probe.ok(), probe.error(), probe.progressCalls()};
}

namespace {

// What an install moved into the trash is deleted after its answer, on the
// global pool: a look at the root waits for that first.
void waitForTrash() { EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(30000)) << "the trash was not emptied"; }

} // namespace

QStringList leftovers(const QString& root, const QStringList& packages, bool partialAllowed)
{
    // Without the wait, entries still being deleted would be listed as left behind.
    waitForTrash();
    QStringList out;
    const auto list = [](const QString& dir) {
        // A folder that does not exist gives an empty list, so a root that was never used has no
        // leftovers.
        return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    };
    for (const QString& name : list(root + "/.ovra/staging"))
        out << ".ovra/staging/" + name;
    for (const QString& name : list(root + "/.ovra/trash"))
        out << ".ovra/trash/" + name;
    // Finished records are not reported, even for a package that is not in `packages`; only
    // pending ones are.
    for (const QString& name : QDir(root + "/.ovra/records").entryList({"*.pending"}, QDir::Files | QDir::Hidden))
        out << ".ovra/records/" + name;
    if (!partialAllowed) {
        for (const QString& name : list(root + "/.ovra/partial"))
            out << ".ovra/partial/" + name;
    }
    for (const QString& name : list(root)) {
        if (name != ".ovra" && !packages.contains(name))
            out << name;
    }
    return out;
}

QStringList partialFiles(const QString& root)
{
    return QDir(root + "/.ovra/partial").entryList(QDir::Files | QDir::Hidden);
}

RootState rootState(const QString& root)
{
    waitForTrash();
    RootState out;
    // A lambda cannot name itself, so it gets itself as `self` to go into subfolders. `base` stays
    // the root throughout, which keeps the keys relative to it.
    const auto walk = [&out](const QString& base, const QString& dir, auto& self) -> void {
        const QFileInfoList entries = QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                              QDir::Name);
        for (const QFileInfo& fi : entries) {
            const QString rel = QDir(base).relativeFilePath(fi.filePath());
            // Compares the path from the root, so only the top-level .ovra is passed over; a
            // folder of that name inside a package is still walked.
            if (rel == QLatin1String(".ovra"))
                continue;
            // Has to come before isDir(), which follows symlinks: a link to a folder would be
            // walked as one, and a link to a parent would lead in circles. The prefixes keep the
            // kinds apart: a folder is "d", a file holding the letter d is "f:d".
            if (fi.isSymLink()) {
                out.insert(rel, "l:" + QFile::encodeName(fi.symLinkTarget()));
            } else if (fi.isDir()) {
                out.insert(rel, "d");
                self(base, fi.filePath(), self);
            } else if (isSpecialFile(fi.filePath())) {
                out.insert(rel, "special");
            } else {
                QFile f(fi.filePath());
                // "f?" marks a file that could not be opened; an empty one is "f:", so the two do
                // not compare equal.
                out.insert(rel, f.open(QIODevice::ReadOnly) ? "f:" + f.readAll() : QByteArray("f?"));
            }
        }
    };
    walk(root, root, walk);
    // The walk skipped .ovra, so the records are added here. Staging, trash and partial downloads
    // are not part of the state.
    for (const QFileInfo& fi : QDir(root + "/.ovra/records").entryInfoList(QDir::Files | QDir::Hidden)) {
        QFile f(fi.filePath());
        out.insert(".ovra/records/" + fi.fileName(), f.open(QIODevice::ReadOnly) ? "f:" + f.readAll() : QByteArray("f?"));
    }
    return out;
}

QStringList differences(const RootState& before, const RootState& after)
{
    QStringList out;
    // This pass finds what is gone or changed, the second what is new, so a path is named at most
    // once. A file replaced by a folder counts as changed, since the prefix differs.
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (!after.contains(it.key()))
            out << "gone: " + it.key();
        else if (after.value(it.key()) != it.value())
            out << "changed: " + it.key();
    }
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (!before.contains(it.key()))
            out << "new: " + it.key();
    }
    return out;
}

} // namespace repotest
