// The chunks of one archive and their hashes from the signed index: where
// each chunk lies, and whether the bytes that arrived for it are the ones
// the index names.
//
// Bytes come at file offsets; each chunk's bytes must come in order (from one
// connection), while different chunks may interleave. A chunk is verified or
// failed the moment its last byte is added. An entry of a format-1 index
// (no chunk list) is one chunk, the whole archive, checked against its
// SHA-256. Every count and offset is checked against the layout, so hostile
// input only ever gets a failure. Thread contract: one thread per object.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryIndex.h"
#include "RepositoryResult.h"
#include "Sha256.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <map>
#include <memory>

namespace ovrarepo {

class ChunkVerifier {
public:
    explicit ChunkVerifier(const IndexEntry& entry);

    qint64 size() const { return size_; }
    int count() const { return hashes_.size(); }
    qint64 chunkSize() const { return chunkSize_; }
    qint64 offsetOf(int chunk) const { return qint64(chunk) * chunkSize_; }
    qint64 lengthOf(int chunk) const { return qMin(chunkSize_, size_ - offsetOf(chunk)); }
    // The chunk holding byte `offset` (0 <= offset < size).
    int chunkAt(qint64 offset) const { return static_cast<int>(offset / chunkSize_); }

    struct Outcome {
        QVector<int> verified;
        QVector<int> failed;
    };
    // Adds `size` bytes found at `offset`. Bytes at a chunk's first byte
    // start that chunk over; otherwise they must follow what came for it.
    // Chunks completed by them are appended to `out`.
    [[nodiscard]] RepositoryResult add(qint64 offset, const char* data, qint64 size, Outcome* out);
    // Whether `data` is chunk `chunk`, whole.
    [[nodiscard]] bool check(int chunk, const char* data, qint64 size) const;

    // The SHA-256 of `path` and of each `chunkSize`-long piece of it (the
    // publisher's side of the same layout).
    [[nodiscard]] OVRAREPO_API static RepositoryResult hashFile(const QString& path, qint64 chunkSize, QVector<QByteArray>* chunks,
                                                   QString* sha256);

private:
    struct Open {
        std::unique_ptr<Sha256> hash;
        qint64 have = 0;
    };

    qint64 size_ = 0;
    qint64 chunkSize_ = 1;
    QVector<QByteArray> hashes_;
    std::map<int, Open> open_; // chunks with some bytes, not yet complete
};

} // namespace ovrarepo
