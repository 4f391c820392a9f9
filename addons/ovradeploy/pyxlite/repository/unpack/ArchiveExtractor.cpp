/*
 * Unpacks a tar (gzip or zstd) or zip archive into an existing folder, a bounded amount per call,
 * and refuses names, links and sizes outside its rules. The first step() runs open(); after that
 * beginEntry() checks one header and hands a copy to the EntryWriter, and copyData() passes on
 * that entry's blocks, with inEntry_ telling which of the two is next. Errors end in fail(), which
 * settles the writer and fixes the result that later steps repeat. The input, folder check,
 * recorder and writeback setting are read in open(), so they must be in place before the first
 * step().
 */
#include "ArchiveExtractor.h"

#include "EntryWriter.h"
#include "ManifestRecorder.h"
#include "ShownName.h"

#include <QDir>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

namespace ovrarepo {
namespace {

// Names and entries an archive may hold; beyond them it is refused.
constexpr int kMaxNameBytes = 4096;
// Counted in bytes, not characters: 128 two-byte UTF-8 letters make 256 and are refused.
constexpr int kMaxComponentBytes = 255;
constexpr qint64 kMaxEntries = 1000000;

// ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS cannot be added here, because beginEntry() makes every
// entry name absolute on purpose. Without ARCHIVE_EXTRACT_PERM and ARCHIVE_EXTRACT_OWNER,
// libarchive applies the umask to modes and does not restore the archive's owners.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_TIME;

QString text(const char* s) { return s != nullptr ? QString::fromLocal8Bit(s) : QStringLiteral("unknown error"); }

QString shown(const QByteArray& name) { return ShownName::of(name); }

QString sizeText(qint64 bytes) { return QStringLiteral("%1 bytes").arg(bytes); }

} // namespace

ArchiveExtractor::ArchiveExtractor(const QString& archivePath, const QString& destDir)
    : archivePath_(archivePath), destDir_(destDir)
{
}

ArchiveExtractor::ArchiveExtractor(Reader reader, const QString& destDir) : reader_fn_(std::move(reader)), destDir_(destDir) {}

// A negative limit switches that check off; 0 allows no file data at all.
void ArchiveExtractor::setLimits(qint64 indexLimit, qint64 hostLimit)
{
    indexLimit_ = indexLimit;
    hostLimit_ = hostLimit;
}

// Bridges libarchive's C callback to reader_fn_; `self` is the extractor that open() passed. A
// return of 0 means end of input, and the buffer must stay valid until the next call. An error
// text is stored in the archive, from where archive_error_string() brings it into the failure
// message.
la_ssize_t ArchiveExtractor::readCallback(archive* a, void* self, const void** buffer)
{
    auto* x = static_cast<ArchiveExtractor*>(self);
    QString why;
    const qint64 n = x->reader_fn_(buffer, &why);
    if (n < 0) {
        archive_set_error(a, EIO, "%s", why.toUtf8().constData());
        return -1;
    }
    return static_cast<la_ssize_t>(n);
}

// Adds to the running total and fails once it passes a limit; reaching the limit exactly is
// allowed. With indexLimit_ 1000 and 900 counted so far, 100 more bytes pass and 101 fail. The
// index's limit is tested first, so its message is the one shown when both are exceeded.
ArchiveExtractor::Step ArchiveExtractor::count(qint64 bytes)
{
    unpacked_ += bytes;
    if (indexLimit_ >= 0 && unpacked_ > indexLimit_)
        return fail(RepositoryError::UnpackedTooLarge,
                    QStringLiteral("The archive was refused: its files hold more than the %1 the index names.").arg(sizeText(indexLimit_)));
    if (hostLimit_ >= 0 && unpacked_ > hostLimit_)
        return fail(RepositoryError::UnpackedTooLarge,
                    QStringLiteral("The archive was refused: its files hold more than the %1 this host allows (maxUnpackedBytes).")
                        .arg(sizeText(hostLimit_)));
    return Step::More;
}

// Sums the sizes the headers declare without writing anything; libarchive skips over each entry's
// data when the next header is read. An entry without a declared size adds nothing, so the sum can
// be lower than what unpacking yields.
bool ArchiveExtractor::unpackedSizeOf(const QString& archivePath, qint64* size, QString* why)
{
    *size = 0;
    const Owned<archive> owned(archive_read_new());
    archive* a = owned.get();
    if (a == nullptr) {
        *why = QStringLiteral("out of memory");
        return false;
    }
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_zstd(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_zip_seekable(a);
    bool ok = archive_read_open_filename(a, QFile::encodeName(archivePath).constData(), 1 << 16) == ARCHIVE_OK;
    archive_entry* entry = nullptr;
    int r = ARCHIVE_OK;
    while (ok && (r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        const mode_t type = archive_entry_filetype(entry);
        // Hard links count at their declared size too, the same rule beginEntry() applies to the
        // limits.
        if ((type == AE_IFREG || archive_entry_hardlink(entry) != nullptr) && archive_entry_size_is_set(entry))
            *size += archive_entry_size(entry);
    }
    // Only ARCHIVE_EOF is success. Any other code ends the loop and returns false, with *size
    // holding the sum up to that point.
    ok = ok && r == ARCHIVE_EOF;
    if (!ok)
        *why = text(archive_error_string(a));
    return ok;
}

// Destroying files_ needs EntryWriter as a complete type, which it is here.
ArchiveExtractor::~ArchiveExtractor() = default;

// Turns an entry name into a relative path without empty or "." parts: "./a//b/" becomes "a/b". An
// empty result has two meanings, told apart by `why`: with a reason the name is refused, without
// one (as for "./") it is the unpack folder itself.
QByteArray ArchiveExtractor::cleanEntryPath(const QByteArray& name, QString* why)
{
    why->clear();
    if (name.isEmpty()) {
        *why = QStringLiteral("an entry has an empty name");
        return QByteArray();
    }
    // Only '/' is split on below, so a ".." behind a backslash would go unnoticed on a system that
    // treats it as a separator.
    if (name.contains('\\')) {
        *why = QStringLiteral("entry \"%1\" contains a backslash").arg(shown(name));
        return QByteArray();
    }
    if (name.startsWith('/')) {
        *why = QStringLiteral("entry \"%1\" is an absolute path").arg(shown(name));
        return QByteArray();
    }
    if (!ShownName::isPrintableUtf8(name)) {
        *why = QStringLiteral("entry \"%1\" has a name that is not UTF-8 or holds a control character").arg(shown(name));
        return QByteArray();
    }
    if (name.size() > kMaxNameBytes) {
        *why = QStringLiteral("entry \"%1...\" has a name longer than %2 bytes").arg(shown(name.left(64))).arg(kMaxNameBytes);
        return QByteArray();
    }
    QByteArray out;
    for (const QByteArray& part : name.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        // Refused even where the path would stay inside, as in "a/../b"; the result therefore
        // never holds a "..".
        if (part == "..") {
            *why = QStringLiteral("entry \"%1\" leads out of the package folder").arg(shown(name));
            return QByteArray();
        }
        if (part.size() > kMaxComponentBytes) {
            *why = QStringLiteral("entry \"%1\" has a name part longer than %2 bytes").arg(shown(name)).arg(kMaxComponentBytes);
            return QByteArray();
        }
        if (!out.isEmpty())
            out += '/';
        out += part;
    }
    return out;
}

// Follows the target by name only, without touching the disk; whether it exists does not matter.
// For the link "a/b/l" the stack starts as a, b: "../../c" empties it and then adds c, which is
// accepted, while a third ".." finds it empty and is refused. "x/../c" is refused because ".."
// follows a name.
bool ArchiveExtractor::symlinkStaysInside(const QByteArray& entryPath, const QByteArray& target)
{
    if (target.isEmpty() || target.startsWith('/') || target.contains('\\'))
        return false;
    // ".." may only lead the target: it then climbs real folders (libarchive
    // refuses entries below a symlink). After a name, the name could itself be
    // a symlink, and ".." there would climb from wherever that one points.
    QList<QByteArray> stack = entryPath.split('/');
    stack.removeLast(); // the link itself; its target is relative to its folder
    bool descended = false;
    for (const QByteArray& part : target.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (descended || stack.isEmpty())
                return false;
            stack.removeLast();
        } else {
            descended = true;
            stack.append(part);
        }
    }
    return true;
}

// Ends the extraction for good and returns Step::Failed, so callers can return its result
// directly. files_ is null when open() failed before creating the writer, or when beginEntry() has
// already closed it; there is then nothing to drain and the given error stands.
ArchiveExtractor::Step ArchiveExtractor::fail(RepositoryError e, const QString& why)
{
    finished_ = true;
    result_ = RepositoryResult::failure(e, why);
    // What was handed over is written first: a failure to write an earlier
    // entry is the one to report, as when reading and writing took turns.
    // Once this returns, nothing writes into the folder any more.
    if (files_ != nullptr) {
        const RepositoryResult written = files_->drain();
        if (!written.ok())
            result_ = written;
        files_.reset();
    }
    return Step::Failed;
}

// Needs files_ to be set. The error is copied out first, since fail() drops the writer.
ArchiveExtractor::Step ArchiveExtractor::failFromWriter()
{
    // The writer refused a hand-over: it has failed, and says why.
    const RepositoryResult written = files_->drain();
    return fail(written.error, written.message);
}

// Runs once, from the first step(). Each failure goes through fail(), so finished_ keeps later
// steps from reaching a half-opened reader.
bool ArchiveExtractor::open()
{
    opened_ = true;
    const QString canonical = QFileInfo(destDir_).canonicalFilePath();
    if (canonical.isEmpty() || !QFileInfo(canonical).isDir()) {
        fail(RepositoryError::FileSystem, QStringLiteral("The unpack folder %1 does not exist.").arg(destDir_));
        return false;
    }
    // Absolute, symlink-free names for libarchive: a library may not change
    // the process's working folder, and the secure checks walk every
    // component of the name.
    destPrefix_ = QFile::encodeName(canonical) + '/';
    DirHandle folder;
    // The handle that was checked is the one moved into the writer below, so the writer need not
    // look the folder up by path again.
    if (folderCheck_) {
        int err = 0;
        folder = DirHandle::open(QFile::encodeName(canonical), DirHandle::Access::Path, &err, false);
        const RepositoryResult checked = folderCheck_(folder);
        if (!checked.ok()) {
            fail(checked.error, checked.message);
            return false;
        }
    }
    reader_.reset(archive_read_new());
    files_ = std::make_unique<EntryWriter>(destPrefix_, kExtractFlags, recorder_, startWriteback_, std::move(folder));
    if (reader_ == nullptr) {
        fail(RepositoryError::FileSystem, QStringLiteral("Out of memory opening the archive."));
        return false;
    }
    archive_read_support_filter_gzip(reader_.get());
    archive_read_support_filter_zstd(reader_.get());
    archive_read_support_format_tar(reader_.get());
    int opened = ARCHIVE_FATAL;
    // A reader function only delivers bytes in order, and the seekable zip reader has to jump to
    // the directory at the archive's end, so zip is enabled only for files.
    if (reader_fn_) {
        opened = archive_read_open(reader_.get(), this, nullptr, &ArchiveExtractor::readCallback, nullptr);
    } else {
        archive_read_support_format_zip_seekable(reader_.get());
        // A descriptor takes precedence over archivePath_. libarchive does not close one opened
        // this way, so archiveFd_ keeps ownership and must stay open while reading.
        if (archiveFd_.get() >= 0)
            opened = archive_read_open_fd(reader_.get(), archiveFd_.get(), 1 << 16);
        else
            opened = archive_read_open_filename(reader_.get(), QFile::encodeName(archivePath_).constData(), 1 << 16);
    }
    if (opened != ARCHIVE_OK) {
        fail(RepositoryError::BadArchive, QStringLiteral("The archive cannot be read: %1.").arg(text(archive_error_string(reader_.get()))));
        return false;
    }
    return true;
}

// Reads one header, checks it, rewrites its names to lie below destPrefix_ and queues it with the
// writer. Every check comes before begin(), so a refused entry never reaches the writer.
ArchiveExtractor::Step ArchiveExtractor::beginEntry()
{
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader_.get(), &entry);
    if (r == ARCHIVE_EOF) {
        // Done is reported only after the writer has closed without error, since a write may fail
        // after its hand-over. Resetting files_ first keeps fail() from draining a closed writer.
        const RepositoryResult written = files_->close();
        files_.reset();
        if (!written.ok())
            return fail(written.error, written.message);
        finished_ = true;
        return Step::Done;
    }
    // Codes below ARCHIVE_WARN are ARCHIVE_FAILED and ARCHIVE_FATAL; after a mere warning the
    // entry is still usable.
    if (r < ARCHIVE_WARN)
        return fail(RepositoryError::BadArchive, QStringLiteral("The archive is damaged: %1.").arg(text(archive_error_string(reader_.get()))));

    if (++entries_ > kMaxEntries)
        return fail(RepositoryError::UnsafeArchive, QStringLiteral("The archive was refused: it has more than %1 entries.").arg(kMaxEntries));
    const char* rawName = archive_entry_pathname(entry);
    if (rawName == nullptr)
        return fail(RepositoryError::UnsafeArchive, QStringLiteral("The archive was refused: an entry has no readable name."));
    QString why;
    const QByteArray name = cleanEntryPath(QByteArray(rawName), &why);
    // Tests the reason and not the name, because an empty name without a reason is legitimate.
    if (!why.isEmpty())
        return fail(RepositoryError::UnsafeArchive, QStringLiteral("The archive was refused: %1.").arg(why));
    if (name.isEmpty())
        return Step::More; // the archive's "./"

    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    QByteArray linkTarget; // clean, relative
    // A hard link names its target from the archive's root, unlike a symlink, so the target is
    // cleaned like an entry name and gets the same prefix. An empty target covers both a refused
    // name and the folder itself.
    if (hardlink != nullptr) {
        const QByteArray target = cleanEntryPath(QByteArray(hardlink), &why);
        linkTarget = target;
        if (target.isEmpty())
            return fail(RepositoryError::UnsafeArchive,
                        QStringLiteral("The archive was refused: hard link \"%1\" points outside the package folder.").arg(shown(name)));
        archive_entry_copy_hardlink(entry, (destPrefix_ + target).constData());
    } else if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !symlinkStaysInside(name, QByteArray(target)))
            return fail(RepositoryError::UnsafeArchive,
                        QStringLiteral("The archive was refused: symlink \"%1\" points outside the package folder.").arg(shown(name)));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
        return fail(RepositoryError::UnsafeArchive,
                    QStringLiteral("The archive was refused: \"%1\" is a device, pipe or socket.").arg(shown(name)));
    }

    // Counted at the size the entry declares: a sparse file takes its full
    // size on file systems without holes, and once copied.
    entryCounted_ = 0;
    if ((type == AE_IFREG || hardlink != nullptr) && archive_entry_size_is_set(entry)) {
        // A negative declared size would lower the total, so it counts as 0. entryCounted_
        // remembers what is already included, and copyData() adds only bytes beyond it.
        entryCounted_ = qMax<qint64>(0, archive_entry_size(entry));
        if (count(entryCounted_) != Step::More)
            return Step::Failed;
    }
    archive_entry_copy_pathname(entry, (destPrefix_ + name).constData());
    entryName_ = name;
    using Kind = ManifestRecorder::Kind;
    EntryWriter::Entry e;
    // libarchive reuses its entry for the next header, while the writer may still need this one.
    // The copy is taken after the names were rewritten, so it carries the absolute ones.
    e.header.reset(archive_entry_clone(entry));
    if (e.header == nullptr)
        return fail(RepositoryError::FileSystem, QStringLiteral("Out of memory unpacking the archive."));
    e.name = name;
    e.shown = QStringLiteral("\"%1\"").arg(shown(name));
    e.kind = hardlink != nullptr ? Kind::Hardlink : type == AE_IFLNK ? Kind::Symlink : type == AE_IFDIR ? Kind::Directory : Kind::File;
    if (e.kind == Kind::Symlink)
        e.target = QByteArray(archive_entry_symlink(entry));
    e.linkTarget = linkTarget;
    e.declaredSize = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    // For a regular file in placedLater_ the writer gets the header but no data. The blocks are
    // still read and counted, because the archive can only be passed in order.
    dropData_ = e.kind == Kind::File && e.declaredSize >= 0 && placedLater_.contains(name);
    if (!files_->begin(std::move(e)))
        return failFromWriter();
    inEntry_ = true;
    return Step::More;
}

// Passes on blocks until the entry ends or the budget is used up. In the second case inEntry_
// stays true and the next call carries on with the following block. A block is never split, so the
// budget can drop below zero.
ArchiveExtractor::Step ArchiveExtractor::copyData(qint64* budget)
{
    for (;;) {
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(reader_.get(), &buf, &size, &offset);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return fail(RepositoryError::BadArchive, QStringLiteral("The archive is damaged at \"%1\": %2.")
                                                         .arg(shown(entryName_), text(archive_error_string(reader_.get()))));
        // Data past the declared size (a size that was not set) counts too.
        const qint64 end = static_cast<qint64>(offset) + static_cast<qint64>(size);
        // An entry declared as 100 bytes with a block of 50 at offset 80 ends at 130, so 30 more
        // are counted. Measuring by end offset includes the holes before a block, and the check
        // runs before the block is handed over.
        if (end > entryCounted_) {
            const qint64 more = end - entryCounted_;
            entryCounted_ = end;
            if (count(more) != Step::More)
                return Step::Failed;
        }
        if (!dropData_ && !files_->data(buf, size, offset))
            return failFromWriter();
        *budget -= static_cast<qint64>(size);
        if (*budget <= 0)
            return Step::More; // the rest of this entry in the next step
    }
    inEntry_ = false;
    if (!files_->end())
        return failFromWriter();
    return Step::More;
}

// The budget is a soft bound, checked between calls. With 1000, a directory's header leaves 488
// and ending the entry leaves -24, so the step stops after one directory. Once finished, further
// calls repeat the outcome without reading.
ArchiveExtractor::Step ArchiveExtractor::step(qint64 budgetBytes)
{
    if (finished_)
        return result_.ok() ? Step::Done : Step::Failed;
    if (!opened_ && !open())
        return Step::Failed;
    qint64 budget = budgetBytes;
    while (budget > 0) {
        const Step s = inEntry_ ? copyData(&budget) : beginEntry();
        if (s != Step::More)
            return s;
        budget -= 512; // entries without data still cost something
    }
    return Step::More;
}

// Runs the steps to the end in the calling thread, 64 MiB at a time. No setter is called, so
// limits, folder check and recorder keep their defaults.
RepositoryResult ArchiveExtractor::extractAll(const QString& archivePath, const QString& destDir)
{
    ArchiveExtractor x(archivePath, destDir);
    for (;;) {
        switch (x.step(64 << 20)) {
        case Step::More:
            continue;
        case Step::Done:
            return RepositoryResult::success();
        case Step::Failed:
            return x.result();
        }
    }
}

} // namespace ovrarepo
