/*
 * Checks archive bytes against per-chunk SHA-256 hashes as they arrive, and computes the same
 * hashes from a file on disk. The constructor fixes the layout that offsetOf, lengthOf and chunkAt
 * work from. add() cuts incoming blocks at chunk borders and keeps one running hash per unfinished
 * chunk in open_, dropping it once the chunk is decided. check() and hashFile() leave that state
 * alone.
 */
#include "ChunkVerifier.h"

#include <QFile>

namespace ovrarepo {

ChunkVerifier::ChunkVerifier(const IndexEntry& entry) : size_(qMax<qint64>(0, entry.size))
{
    // The chunk list counts only when its length fits size and chunkSize, so that hashes_.at() is
    // in range for each chunk of the layout. An empty archive may end with no hashes; chunkSize_
    // then stays 1 and chunkAt() never divides by zero.
    if (entry.hasChunks() && entry.chunks.size() == RepositoryIndex::chunkCount(size_, entry.chunkSize)) {
        chunkSize_ = entry.chunkSize;
        hashes_ = entry.chunks;
    } else if (size_ > 0) {
        chunkSize_ = size_;
        hashes_.append(QByteArray::fromHex(entry.sha256.toLatin1()));
    }
}

RepositoryResult ChunkVerifier::add(qint64 offset, const char* data, qint64 size, Outcome* out)
{
    // Written as size_ - offset because offset + size could overflow.
    if (offset < 0 || size < 0 || offset > size_ || size > size_ - offset)
        return RepositoryResult::failure(RepositoryError::SizeMismatch,
                                         QStringLiteral("Bytes %1 to %2 lie outside the %3-byte archive.").arg(offset).arg(offset + size).arg(size_));
    while (size > 0) {
        const int chunk = chunkAt(offset);
        const qint64 start = offsetOf(chunk);
        auto it = open_.find(chunk);
        if (offset == start) {
            if (it == open_.end())
                it = open_.emplace(chunk, Open{std::make_unique<Sha256>(), 0}).first;
            it->second.hash->reset();
            it->second.have = 0;
        } else if (it == open_.end() || start + it->second.have != offset) {
            // Only the first pass can end here, since later passes begin on a chunk's first byte;
            // a refused block has changed nothing.
            return RepositoryResult::failure(RepositoryError::SizeMismatch,
                                             QStringLiteral("Bytes at %1 do not follow what came for chunk %2.").arg(offset).arg(chunk));
        }
        // With 100-byte chunks, 50 bytes at offset 80 (80 already held) give 20 to chunk 0, then
        // 30 to chunk 1.
        const qint64 n = qMin(size, lengthOf(chunk) - it->second.have);
        it->second.hash->add(data, n);
        it->second.have += n;
        data += n;
        offset += n;
        size -= n;
        if (it->second.have == lengthOf(chunk)) {
            const bool ok = it->second.hash->finish() == hashes_.at(chunk);
            open_.erase(it);
            (ok ? out->verified : out->failed).append(chunk);
        }
    }
    return RepositoryResult::success();
}

bool ChunkVerifier::check(int chunk, const char* data, qint64 size) const
{
    if (chunk < 0 || chunk >= count() || size != lengthOf(chunk))
        return false;
    Sha256 h;
    h.add(data, size);
    return h.finish() == hashes_.at(chunk);
}

RepositoryResult ChunkVerifier::hashFile(const QString& path, qint64 chunkSize, QVector<QByteArray>* chunks, QString* sha256)
{
    QFile f(path);
    if (chunkSize <= 0 || !f.open(QIODevice::ReadOnly))
        return RepositoryResult::failure(RepositoryError::FileSystem, QStringLiteral("Cannot read %1.").arg(path));
    chunks->clear();
    Sha256 whole;
    Sha256 piece;
    qint64 inPiece = 0;
    QByteArray buf(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = f.read(buf.data(), buf.size());
        if (n < 0)
            return RepositoryResult::failure(RepositoryError::FileSystem, QStringLiteral("Cannot read %1.").arg(path));
        if (n == 0)
            break;
        whole.add(buf.constData(), n);
        for (qint64 at = 0; at < n;) {
            // Pieces and reads need not line up: inPiece carries a part-filled piece over to the
            // next read.
            const qint64 take = qMin(n - at, chunkSize - inPiece);
            piece.add(buf.constData() + at, take);
            at += take;
            inPiece += take;
            if (inPiece == chunkSize) {
                chunks->append(piece.finish());
                inPiece = 0;
            }
        }
    }
    // The last piece may be short; an empty file yields no pieces.
    if (inPiece > 0)
        chunks->append(piece.finish());
    *sha256 = whole.finishHex();
    return RepositoryResult::success();
}

} // namespace ovrarepo
