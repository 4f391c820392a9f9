/*
 * Streams bytes through one zstd context into a file, keeping count of the compressed bytes that
 * have reached it. write() starts a frame implicitly and endFrame() finishes it; both go through
 * compress(), which hands its output to put(), the one place where the file and position_ advance
 * together. alignTo() relies on that count to size its padding. open() has to succeed before
 * anything else, and close() has to come last, since it finishes the last frame.
 */
#include "ZstdFrameWriter.h"

#include <zstd.h>

namespace ovrarepo {
namespace {

RepositoryResult zstdFailed(size_t code)
{
    return RepositoryResult::failure(RepositoryError::WriteFailed,
                                     QStringLiteral("Compressing the archive failed: %1.").arg(QString::fromLatin1(ZSTD_getErrorName(code))));
}

} // namespace

void ZstdFrameWriter::FreeContext::operator()(ZSTD_CCtx_s* c) const { ZSTD_freeCCtx(c); }

ZstdFrameWriter::ZstdFrameWriter() : buf_(static_cast<int>(ZSTD_CStreamOutSize()), Qt::Uninitialized) {}

// Finishes no frame: if close() was not called, a frame under way stays incomplete in the file.
ZstdFrameWriter::~ZstdFrameWriter() = default;

RepositoryResult ZstdFrameWriter::open(const QString& path, int level)
{
    ctx_.reset(ZSTD_createCCtx());
    if (!ctx_)
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Out of memory."));
    // Level 3 reaches back 2 MiB; whatever the level, a reader refuses a
    // window above 2^27 bytes (libzstd's default limit), so memory stays
    // bounded on both sides.
    const size_t r = ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(r))
        return zstdFailed(r);
    out_.setFileName(path);
    if (!out_.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Cannot write %1: %2.").arg(path, out_.errorString()));
    position_ = 0;
    inFrame_ = false;
    return RepositoryResult::success();
}

RepositoryResult ZstdFrameWriter::put(const char* data, qint64 size)
{
    if (out_.write(data, size) != size)
        return RepositoryResult::failure(RepositoryError::WriteFailed,
                                         QStringLiteral("Cannot write %1: %2.").arg(out_.fileName(), out_.errorString()));
    position_ += size;
    return RepositoryResult::success();
}

RepositoryResult ZstdFrameWriter::compress(const char* data, qint64 size, bool end)
{
    ZSTD_inBuffer in{data, static_cast<size_t>(size), 0};
    for (;;) {
        ZSTD_outBuffer o{buf_.data(), static_cast<size_t>(buf_.size()), 0};
        const size_t left = ZSTD_compressStream2(ctx_.get(), &o, &in, end ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left))
            return zstdFailed(left);
        if (o.pos > 0) {
            RepositoryResult r = put(buf_.constData(), static_cast<qint64>(o.pos));
            if (!r.ok())
                return r;
        }
        // When ending, zero means the frame is complete and flushed. Otherwise it is enough that
        // the input is consumed: zstd may still hold compressed bytes back, so position_ can lag
        // until the frame ends.
        if (end ? left == 0 : in.pos == in.size)
            return RepositoryResult::success();
    }
}

RepositoryResult ZstdFrameWriter::write(const char* data, qint64 size)
{
    // An empty write must not set inFrame_, or endFrame() would emit a frame with no content.
    if (size <= 0)
        return RepositoryResult::success();
    inFrame_ = true;
    return compress(data, size, false);
}

RepositoryResult ZstdFrameWriter::endFrame()
{
    if (!inFrame_)
        return RepositoryResult::success();
    inFrame_ = false;
    return compress(nullptr, 0, true);
}

RepositoryResult ZstdFrameWriter::alignTo(qint64 boundary)
{
    // Must come before the gap is computed, because ending the frame flushes held bytes and moves
    // position_.
    RepositoryResult r = endFrame();
    if (!r.ok() || boundary <= 1)
        return r;
    qint64 gap = (boundary - position_ % boundary) % boundary;
    if (gap == 0)
        return r;
    // With boundary 4096 and position 4092 the gap is 4, too short for the header; it becomes
    // 4100, so length is 4092 and the next frame starts at 8192.
    if (gap < kSkippableHeader)
        gap += boundary;
    // Skippable frame: magic 0x184D2A50 and the length of what follows, both
    // little-endian, then that many bytes (zeros).
    const quint32 length = static_cast<quint32>(gap - kSkippableHeader);
    const unsigned char head[8] = {0x50, 0x2A, 0x4D, 0x18, static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    r = put(reinterpret_cast<const char*>(head), sizeof head);
    // Written in pieces of at most 1 MiB, so a large boundary does not need an equally large
    // buffer.
    const QByteArray zeros(static_cast<int>(qMin<qint64>(length, 1 << 20)), '\0');
    for (qint64 left = length; r.ok() && left > 0; left -= zeros.size())
        r = put(zeros.constData(), qMin<qint64>(left, zeros.size()));
    return r;
}

RepositoryResult ZstdFrameWriter::close()
{
    RepositoryResult r = endFrame();
    // QFile buffers writes, so a full disk may show only here.
    if (r.ok() && !out_.flush())
        r = RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Cannot write %1: %2.").arg(out_.fileName(), out_.errorString()));
    out_.close();
    return r;
}

} // namespace ovrarepo
