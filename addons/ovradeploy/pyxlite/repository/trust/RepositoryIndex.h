// The package list of a repository (index.json), parsed and checked.
//
// Parsing never throws and refuses anything outside the format; only
// signature-checked bytes should be handed to it. Plain value; any thread.
#pragma once

#include "PackageNameCheck.h"
#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVector>

namespace ovrarepo {

// A large file of a tar.zst archive whose data the publisher put in zstd
// frames of their own, starting on a chunk boundary: bytes [offset, offset +
// length) of the archive decompress to exactly the file's data, so a client
// that holds a file of that size and SHA-256 need not fetch those chunks.
struct IndexFile {
    QString path;   // relative, '/'-separated, as in the archive
    qint64 size = 0;
    QString sha256; // lower-case hex of the file's data
    qint64 offset = 0;
    qint64 length = 0;
    bool operator==(const IndexFile& o) const
    {
        return path == o.path && size == o.size && sha256 == o.sha256 && offset == o.offset && length == o.length;
    }
};

struct IndexEntry {
    QString version;
    QString file;   // archive file name beside index.json
    qint64 size = 0;
    QString sha256; // lower-case hex
    // Format 2 (all three, or none for an entry of a format-1 index): the
    // bytes of the unpacked files, and the raw 32-byte SHA-256 of each
    // chunkSize-long piece of the archive (the last one may be shorter).
    qint64 unpackedSize = -1;
    qint64 chunkSize = 0;
    QVector<QByteArray> chunks;
    // Optional (format 2, tar.zst): the files that own their chunks, in the
    // order of their offsets.
    QVector<IndexFile> files;

    bool hasChunks() const { return chunkSize > 0; }
};

// A newer version offered to a fraction of machines beside the entry every
// other machine keeps (StagedRollout says which machines).
struct StagedRelease {
    IndexEntry entry;
    double fraction = 0; // 0 to 1; 0 halts the rollout
    QString salt;        // 1 to 128 printable ASCII; a new one reshuffles the machines
};

class OVRAREPO_API RepositoryIndex {
public:
    // The format `toJson` writes; parse() reads it and format 1.
    static constexpr int kFormat = 2;
    static constexpr int kOldestFormat = 1;
    // Chunk sizes a publisher may choose.
    static constexpr qint64 kMinChunkSize = 4 << 10;
    static constexpr qint64 kMaxChunkSize = 64 << 20;
    // The largest index.json the client reads.
    static constexpr qint64 kMaxBytes = 16 << 20;

    // Parses and checks `bytes`, package names by the host's rule; `out` is
    // left untouched on failure.
    static RepositoryResult parse(const QByteArray& bytes, PackageNameCheck isHostPackageName, RepositoryIndex* out);
    // The index as published: stable key order, one package per entry.
    [[nodiscard]] QByteArray toJson() const;

    quint64 serial() const { return serial_; }
    void setSerial(quint64 serial) { serial_ = serial; }
    // When the index stops being trusted (UTC); invalid when it names none.
    const QDateTime& expires() const { return expires_; }
    void setExpires(const QDateTime& at) { expires_ = at.toUTC(); }
    // Whether the index names an expiry that `nowUtc` is past.
    [[nodiscard]] bool isExpiredAt(const QDateTime& nowUtc) const { return expires_.isValid() && nowUtc > expires_; }

    // An RFC 3339 date and time ("2027-01-31T12:00:00Z", an offset instead of
    // Z, fractions of a second allowed) as UTC; invalid when malformed.
    [[nodiscard]] static QDateTime parseTime(const QString& text);
    // The form the publisher writes: "yyyy-MM-ddTHH:mm:ssZ".
    [[nodiscard]] static QString timeText(const QDateTime& at);
    const QMap<QString, IndexEntry>& packages() const { return packages_; }
    void setPackage(const QString& name, const IndexEntry& entry) { packages_.insert(name, entry); }
    // The entry of `name`, or null when the index does not list it.
    const IndexEntry* find(const QString& name) const;
    // The staged release of a listed package, or null when it has none.
    const StagedRelease* findStaged(const QString& name) const;
    const QMap<QString, StagedRelease>& staged() const { return staged_; }
    // Stages `release` for `name`, which must be listed (toJson writes it
    // in that package's entry).
    void setStaged(const QString& name, const StagedRelease& release) { staged_.insert(name, release); }
    void clearStaged(const QString& name) { staged_.remove(name); }

    // Chunks of a `size`-byte archive cut every `chunkSize` bytes.
    [[nodiscard]] static qint64 chunkCount(qint64 size, qint64 chunkSize);

    // Names a repository may use. Packages: a valid plug-in package name by
    // the host's rule that does not start with '.' (reserved for the
    // client's own folders); none without a rule.
    [[nodiscard]] static bool isValidPackage(const QString& name, PackageNameCheck isHostPackageName);
    // Archives: a plain file name of [A-Za-z0-9._+-], not starting with '.',
    // ending in .tar.gz, .tgz, .tar.zst or .zip.
    [[nodiscard]] static bool isValidArchiveFile(const QString& file);
    // Versions: 1 to 128 printable ASCII characters.
    [[nodiscard]] static bool isValidVersion(const QString& version);

private:
    quint64 serial_ = 0;
    QDateTime expires_;
    QMap<QString, IndexEntry> packages_;
    QMap<QString, StagedRelease> staged_;
};

} // namespace ovrarepo
