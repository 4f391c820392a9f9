// Shared pieces of the repository tests: signing keys, package content and
// published repositories, hand-made (hostile) archives and indexes, whole
// fetches, and a check of the plug-in root's bookkeeping folders. Thread
// contract: the test's (application) thread.
#pragma once

#include "publisher/RepositoryPublisher.h"
#include "repository/trust/RepositoryIndex.h"
#include "repository/transport/RepositorySettings.h"

#include "FetchProbe.h"
#include "host/ZPackageSource.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>


#include <ostream>

// Readable QString and QStringList in the failures of the repository tests.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) { *os << '[' << list.join(", ").toStdString() << ']'; }

namespace repotest {

using Tree = QMap<QString, QByteArray>; // relative path -> content

struct Key {
    QString privateKeyPath;
    QString publicBase64;
    QByteArray publicRaw;
};

// A new key pair, the private key in `dir`/<name>.pem.
Key makeKey(const QString& dir, const QString& name = QStringLiteral("repo"));

// Writes `files` below `dir` (folders made as needed).
void writeTree(const QString& dir, const Tree& files);
// Every regular file below `dir` with its content.
Tree readTree(const QString& dir);
// `n` bytes that do not compress.
QByteArray randomBytes(int n);

// Small chunks, so that even small test archives have many.
constexpr qint64 kTestChunkSize = 16 << 10;

// Packs `content` (a folder of package folders) into `repo` and checks
// that it worked; returns the serial.
quint64 publish(const QString& content, const QString& repo, const Key& key,
                ovrarepo::ArchiveFormat format = ovrarepo::ArchiveFormat::TarGz, qint64 chunkSize = kTestChunkSize);
// An index entry (the chunk members empty for a format-1 one).
using Entry = ovrarepo::IndexEntry;
// The published index entry of `package`, read back from `repo`.
Entry publishedEntry(const QString& repo, const QString& package);

// Writes index.json from `packages` with `serial`, signed with `key`: format
// 2 when every entry has chunks, else format 1.
void writeIndex(const QString& repo, quint64 serial, const QMap<QString, Entry>& packages, const Key& key);
// Writes `bytes` as index.json, whatever they hold, with a valid signature
// by `key` beside it.
void writeSignedIndexBytes(const QString& repo, const QByteArray& bytes, const Key& key);
// Describes `archive` (a file in `repo`) at `version`: with its chunks and
// unpacked size, or as a format-1 entry when `chunkSize` is 0.
Entry entryFor(const QString& repo, const QString& archive, const QString& version, qint64 chunkSize = kTestChunkSize);

// A hand-made archive entry; `link` is the symlink or hard-link target, or
// for a Sparse file its full size in decimal (`content` then is its only
// data, at offset `dataAt`; the rest is a hole).
struct ArchiveItem {
    enum Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice, Sparse };
    ArchiveItem(Kind k = File, QByteArray n = {}, QByteArray c = {}, QByteArray l = {}, qint64 at = 0)
        : kind(k), name(std::move(n)), content(std::move(c)), link(std::move(l)), dataAt(at)
    {
    }
    Kind kind = File;
    QByteArray name;
    QByteArray content;
    QByteArray link;
    qint64 dataAt = 0;
    int perm = -1; // < 0: the kind's usual permissions
};
// Writes the items, in order, as a tar.gz (or tar.zst or zip when the name
// ends so).
void writeArchive(const QString& path, const QVector<ArchiveItem>& items);
// `data` as one gzip stream, as a server that compresses its answers sends it.
QByteArray gzipped(const QByteArray& data);

ovrarepo::RepositorySettings settingsFor(const QUrl& url, const Key& key);

// Runs one fetch to its end and checks that `done` came exactly once.
struct FetchOutcome {
    bool ok = false;
    QString error;
    int progressCalls = 0;
};
FetchOutcome fetchAndWait(ZPackageSource& source, const QString& package, int timeoutMs = 30000);

// What the plug-in root holds where nothing may stay: staging and trash
// folders, pending records, and partial downloads unless `partialAllowed`;
// names in the root that are neither packages in `packages` nor ".ovra".
QStringList leftovers(const QString& root, const QStringList& packages, bool partialAllowed = false);
// The partial downloads in the root.
QStringList partialFiles(const QString& root);

// What a failed fetch must leave as it found it: every entry of the root
// outside ".ovra" (folders, files with their content, symlinks with their
// target) and the records. Relative path -> "d", "f:<content>" or "l:<target>".
using RootState = QMap<QString, QByteArray>;
RootState rootState(const QString& root);
// The paths in which two states differ, for a readable failure.
QStringList differences(const RootState& before, const RootState& after);

} // namespace repotest
