#include "ReusedFileFrames.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovrarepo {
namespace {

// Frame header (RFC 8878): magic FD2FB528 (little-endian); descriptor 0 (no
// content size, no checksum, no dictionary, not single-segment); window
// descriptor 0x38 = 2^17 bytes, the raw block size.
constexpr unsigned char kFrameHeader[6] = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};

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

ReusedFileFrames::ReusedFileFrames(const IndexFile& file, const QString& path, int fd) : file_(file), path_(path), fd_(fd) {}

ReusedFileFrames::~ReusedFileFrames()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int ReusedFileFrames::openIfSame(const IndexFile& file, const QString& folder, const QString& relative)
{
    // One component at a time, none of them a symlink.
    int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const QStringList parts = relative.split(QLatin1Char('/'));
    for (int i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        const int sub = ::openat(dir, QFile::encodeName(parts[i]).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = sub;
    }
    if (dir < 0)
        return -1;
    const int fd = ::openat(dir, QFile::encodeName(parts.last()).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    ::close(dir);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file.size) {
        ::close(fd);
        return -1;
    }
    Sha256 h;
    QByteArray buf(1 << 20, Qt::Uninitialized);
    for (qint64 at = 0; at < file.size;) {
        const qint64 n = preadAll(fd, buf.data(), qMin<qint64>(buf.size(), file.size - at), at);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        h.add(buf.constData(), n);
        at += n;
    }
    if (h.finishHex() != file.sha256) {
        ::close(fd);
        return -1;
    }
    return fd;
}

qint64 ReusedFileFrames::read(char* buf, qint64 max, QString* why)
{
    qint64 out = 0;
    if (!headerDone_) {
        if (max < qint64(sizeof kFrameHeader))
            return 0;
        std::memcpy(buf, kFrameHeader, sizeof kFrameHeader);
        out = sizeof kFrameHeader;
        headerDone_ = true;
    }
    // Whole raw blocks: a 3-byte header (last-block bit, type 0, size) and
    // the bytes as they are.
    while (at_ < file_.size && max - out > 3) {
        const qint64 n = qMin(qMin(kBlock, file_.size - at_), max - out - 3);
        const bool last = at_ + n == file_.size;
        const quint32 head = (last ? 1u : 0u) | (static_cast<quint32>(n) << 3);
        buf[out] = static_cast<char>(head & 0xff);
        buf[out + 1] = static_cast<char>((head >> 8) & 0xff);
        buf[out + 2] = static_cast<char>((head >> 16) & 0xff);
        const qint64 got = preadAll(fd_, buf + out + 3, n, at_);
        if (got != n) {
            *why = QStringLiteral("Reading %1 again failed: %2.").arg(path_, QString::fromLocal8Bit(std::strerror(got < 0 ? errno : EIO)));
            return -1;
        }
        hash_.add(buf + out + 3, n);
        at_ += n;
        out += 3 + n;
    }
    return out;
}

bool ReusedFileFrames::matches() { return at_ == file_.size && hash_.finishHex() == file_.sha256; }

} // namespace ovrarepo
