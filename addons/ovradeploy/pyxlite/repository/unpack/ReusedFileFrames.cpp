/*
 * Stands in for a file's zstd frames while its archive is unpacked, then fills the staged file
 * from a local copy. The caller drains read() until it returns 0, then calls place(); on Changed
 * it calls takeNext() and place() again, and turns to unpackFrames() once no candidate is left.
 * fd_ and path_ describe the one candidate in use and move together, while headerDone_, handedOut_
 * and ended_ belong to read() alone. Candidates are picked by type and size only, so the SHA-256
 * comparison in sameBytes() or unpackFrames() decides whether the bytes are accepted.
 */
#include "ReusedFileFrames.h"

#include "BlockLending.h"
#include "DescriptorWrite.h"
#include "FileClone.h"
#include "OwnedHandles.h"
#include "RepositoryLog.h"
#include "Sha256.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ovrarepo {
namespace {

// Frame header (RFC 8878): magic FD2FB528 (little-endian); descriptor 0 (no
// content size, no checksum, no dictionary, not single-segment); window
// descriptor 0x38 = 2^17 bytes, the block size.
constexpr unsigned char kFrameHeader[6] = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};
constexpr qint64 kIoBlock = 1 << 20;

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Reads until `n` bytes are in or the file ends, so a count below `n` means end of file. An error
// gives -1 with errno set, even when earlier rounds had read something.
qint64 preadAll(int fd, char* buf, qint64 n, qint64 at)
{
    qint64 done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, buf + done, static_cast<size_t>(n - done), at + done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return r < 0 ? -1 : done;
        done += r;
    }
    return done;
}

} // namespace

ReusedFileFrames::ReusedFileFrames(const IndexFile& file, const QString& path, int fd, const Candidates& others)
    : file_(file), path_(path), fd_(fd), others_(others)
{
}

bool ReusedFileFrames::takeNext()
{
    while (!others_.isEmpty()) {
        // Removed before it is tried, so a candidate that fails is not tried twice and the loop
        // ends.
        const QPair<QString, QString> next = others_.takeFirst();
        const int fd = openCandidate(file_, next.first, next.second);
        if (fd >= 0) {
            fd_.reset(fd);
            path_ = next.first + QLatin1Char('/') + next.second;
            return true;
        }
    }
    return false;
}

int ReusedFileFrames::openBelow(const QString& folder, const QString& relative, int flags)
{
    int err = 0;
    // The temporary DirHandle lives until the full expression ends, so the folder stays open
    // throughout the inner call.
    return openBelow(DirHandle::open(QFile::encodeName(folder), DirHandle::Access::Path, &err, false), relative, flags);
}

int ReusedFileFrames::openBelow(const DirHandle& folder, const QString& relative, int flags)
{
    if (!folder.isOpen()) {
        errno = EBADF;
        return -1;
    }
    const QByteArray name = QFile::encodeName(relative);
    // "a/b/c.so" splits into folder "a/b" and file "c.so". Without a slash the index is -1, so
    // mid(0) below takes the whole name and the file is opened in `folder` itself.
    const int slash = name.lastIndexOf('/');
    int err = 0;
    const DirHandle below = slash < 0 ? DirHandle() : folder.folder(name.left(slash), DirHandle::Access::Path, &err);
    const DirHandle& at = slash < 0 ? folder : below;
    const int fd = at.isOpen() ? at.openFile(name.mid(slash + 1), flags, 0, &err) : -1;
    if (fd < 0)
        errno = err;
    return fd;
}

int ReusedFileFrames::openCandidate(const IndexFile& file, const QString& folder, const QString& relative)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test below
    // then turns it away.
    const int fd = openBelow(folder, relative, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file.size) {
        ::close(fd);
        return -1;
    }
    return fd;
}

qint64 ReusedFileFrames::read(char* buf, qint64 max)
{
    qint64 out = 0;
    if (!headerDone_) {
        // A 0 here reads as the end of the frames, which is why callers must offer at least 16
        // bytes. With 16, the header takes 6 and two blocks of 4 fit behind it.
        if (max < qint64(sizeof kFrameHeader))
            return 0;
        std::memcpy(buf, kFrameHeader, sizeof kFrameHeader);
        out = sizeof kFrameHeader;
        headerDone_ = true;
    }
    // RLE blocks (RFC 8878 3.1.1.2: last-block bit, type 1, size; then the
    // one byte repeated): 4 bytes stand for up to a block of the file. The
    // unpacker drops the entry's data; place() puts the real bytes there.
    while (!ended_ && max - out >= 4) {
        // A file of 300000 bytes becomes blocks of 131072, 131072 and 37856.
        const qint64 n = qMin(kBlock, file_.size - handedOut_);
        const bool last = handedOut_ + n == file_.size;
        // An empty file is one empty raw block.
        const quint32 type = n > 0 ? 1u : 0u;
        // Bit 0 marks the last block, bits 1 and 2 the type, the rest the size. A full block that
        // is not last gives 2 + (131072 << 3) = 0x100002, stored as 02 00 10; a last block of
        // 37856 gives 0x049F03, stored as 03 9F 04. An empty file gives just 01 00 00, with no
        // byte to repeat.
        const quint32 head = (last ? 1u : 0u) | (type << 1) | (static_cast<quint32>(n) << 3);
        buf[out] = static_cast<char>(head & 0xff);
        buf[out + 1] = static_cast<char>((head >> 8) & 0xff);
        buf[out + 2] = static_cast<char>((head >> 16) & 0xff);
        out += 3;
        if (n > 0)
            buf[out++] = 0;
        handedOut_ += n;
        ended_ = last;
    }
    return out;
}

// False with `failed` untouched means other bytes, a shorter file or an unreadable local one,
// which place() reports as Changed.
bool ReusedFileFrames::sameBytes(int fd, int copyTo, QString* why, bool* failed)
{
    // Hashed on a thread of its own, block by block behind the reading (and
    // the writing of each block, before it is hashed): the copy takes about
    // as long as the slower of the two, not both.
    constexpr int kBuffers = 4;
    std::vector<QByteArray> buffers(kBuffers, QByteArray(static_cast<int>(kIoBlock), Qt::Uninitialized));
    BlockLending lending;
    QString digest; // the hasher's until it is joined
    std::thread hasher([this, &lending, &digest] {
        pthread_setname_np(pthread_self(), "ovra-hash-copy");
        Sha256 hash;
        qint64 at = 0;
        while (at < file_.size) {
            BlockLending::Block block;
            // Leaves without a digest. stop() is called only once `read` is false, so the result
            // is false whatever `digest` holds.
            if (lending.take(at, &block) != BlockLending::Taken::Block)
                return;
            hash.add(block.data, block.length);
            at += block.length;
            lending.giveBack();
        }
        digest = hash.finishHex();
    });
    bool read = true;
    qint64 at = 0;
    // The slots go round: a file of 5 MiB uses 0, 1, 2, 3 and 0 again, and the fifth block waits
    // until the hasher has returned the first. An empty file skips this loop and the hasher's, and
    // the hash of no bytes is compared.
    for (int i = 0; read && at < file_.size; i = (i + 1) % kBuffers) {
        read = lending.waitReturned(i); // only stop() from here makes it false
        if (!read)
            break;
        // The buffers start as implicitly shared copies of one array, and the non-const data()
        // gives this slot memory of its own. With constData() the slots would share it, and a
        // block could be overwritten while it is hashed.
        char* buf = buffers[static_cast<size_t>(i)].data();
        const qint64 n = preadAll(fd, buf, qMin(kIoBlock, file_.size - at), at);
        if (n < 0 && copyTo >= 0) {
            // The local file cannot serve: fetched instead.
            qCInfo(lcRepository).noquote() << "reading" << path_ << "failed:" << errnoText(errno);
        } else if (n < 0) {
            *why = QStringLiteral("Reading back %1 failed: %2.").arg(file_.path, errnoText(errno));
            *failed = true;
        }
        read = n > 0; // 0: shorter than it was
        if (read && copyTo >= 0) {
            const int err = DescriptorWrite::writeAllAt(copyTo, at, buf, n);
            if (err != 0) {
                *why = QStringLiteral("Writing %1 failed: %2.").arg(file_.path, errnoText(err));
                *failed = true;
                read = false;
            }
        }
        if (read) {
            // From here the buffer is the hasher's: it must not be touched until waitReturned()
            // gives slot `i` back.
            lending.lend({i, at, buf, n});
            at += n;
        }
    }
    // The hasher still expects bytes that will not come; without this the join could wait forever.
    // After a full read it ends by itself at the file's size.
    if (!read)
        lending.stop();
    hasher.join();
    return read && digest == file_.sha256;
}

ReusedFileFrames::Placed ReusedFileFrames::place(int into, QString* why)
{
    struct stat st {};
    // Checked again because time has passed since openCandidate() looked.
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file_.size)
        return Placed::Changed;
    bool failed = false;
    int err = 0;
    if (FileClone::clone(fd_.get(), into, &err) == FileClone::Result::Cloned) {
        // The clone is ours alone: what is hashed here is what stays.
        if (::fstat(into, &st) != 0 || st.st_size != file_.size)
            return Placed::Changed;
        // With -1 the staged file itself is being read, so a read error here is Failed, not
        // Changed.
        if (sameBytes(into, -1, why, &failed))
            return Placed::Cloned;
        return failed ? Placed::Failed : Placed::Changed;
    }
    qCDebug(lcRepository).noquote() << "cannot share the blocks of" << path_ << "(" << errnoText(err) << "): copied";
    // A clone of another candidate may have left it longer.
    if (::ftruncate(into, file_.size) != 0) {
        *why = QStringLiteral("Writing %1 failed: %2.").arg(file_.path, errnoText(errno));
        return Placed::Failed;
    }
    // Each byte is hashed from the buffer it is written from.
    if (sameBytes(fd_.get(), into, why, &failed))
        return Placed::Copied;
    return failed ? Placed::Failed : Placed::Changed;
}

RepositoryResult ReusedFileFrames::unpackFrames(const IndexFile& file, int archive, int into, const QString& archiveName)
{
    const auto writeFailed = [&](int err) {
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Unpacking failed while writing %1: %2.").arg(file.path, errnoText(err)));
    };
    // A candidate that turned out wrong may have left its bytes here.
    if (::ftruncate(into, 0) != 0)
        return writeFailed(errno);
    Owned<ZSTD_DCtx> d(ZSTD_createDCtx());
    // A frame asking for a window above 2^27 bytes (128 MiB) is refused by the decoder, which
    // bounds the memory it takes.
    if (d == nullptr || ZSTD_isError(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kMaxWindowLog)))
        return RepositoryResult::failure(RepositoryError::FileSystem, QStringLiteral("Out of memory unpacking %1.").arg(file.path));
    const auto wrong = [&](const QString& what) {
        return RepositoryResult::failure(RepositoryError::ChecksumMismatch,
                                         QStringLiteral("The frames of %1 in %2 %3, not the file the index names.").arg(file.path, archiveName, what));
    };
    QByteArray in(static_cast<int>(kIoBlock), Qt::Uninitialized);
    QByteArray out(static_cast<int>(ZSTD_DStreamOutSize()), Qt::Uninitialized);
    Sha256 hash;
    qint64 written = 0;
    size_t pending = 1; // > 0 until a frame ended with nothing left over
    // The decoder keeps its state between reads, so a frame may straddle two of them and several
    // frames may follow one another.
    for (qint64 at = file.offset; at < file.offset + file.length;) {
        const qint64 n = preadAll(archive, in.data(), qMin(kIoBlock, file.offset + file.length - at), at);
        if (n <= 0)
            return RepositoryResult::failure(RepositoryError::FileSystem,
                                             QStringLiteral("Reading back %1 failed: %2.").arg(archiveName, errnoText(n < 0 ? errno : EIO)));
        at += n;
        ZSTD_inBuffer src{in.constData(), static_cast<size_t>(n), 0};
        // Until this input is used and the decoder holds nothing more.
        for (;;) {
            const size_t used = src.pos;
            ZSTD_outBuffer dst{out.data(), static_cast<size_t>(out.size()), 0};
            const size_t r = ZSTD_decompressStream(d.get(), &dst, &src);
            if (ZSTD_isError(r))
                return wrong(QStringLiteral("cannot be unpacked (%1)").arg(QString::fromLatin1(ZSTD_getErrorName(r))));
            // A call that moves no bytes after a frame has ended returns the size hint for a next
            // frame, which is not 0. Taking it would make a complete stream look cut off.
            if (dst.pos > 0 || src.pos > used)
                pending = r;
            // Tested before the write, so the staged file cannot grow past its size: with 90 of
            // 100 bytes written, 20 more are refused.
            if (written + static_cast<qint64>(dst.pos) > file.size)
                return wrong(QStringLiteral("give more than %1 bytes").arg(file.size));
            hash.add(out.constData(), static_cast<qint64>(dst.pos));
            const int err = DescriptorWrite::writeAllAt(into, written, out.constData(), static_cast<qint64>(dst.pos));
            if (err != 0)
                return writeFailed(err);
            written += static_cast<qint64>(dst.pos);
            // A full output buffer may mean the decoder holds more, so it is called again even
            // with the input used up.
            if (src.pos == src.size && dst.pos < dst.size)
                break;
        }
    }
    // `pending` catches a last frame that is cut short, and also an empty range, for which the
    // loop does not run and it stays 1.
    if (pending != 0 || written != file.size || hash.finishHex() != file.sha256)
        return wrong(QStringLiteral("give %1 bytes of another content").arg(written));
    return RepositoryResult::success();
}

} // namespace ovrarepo
