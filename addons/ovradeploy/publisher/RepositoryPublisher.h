// The publisher's side of a repository: making the signing key, packing a
// folder of packages into a repository folder, and checking a repository as
// a client would. For the command-line tool and for tests.
//
// The private key is read from and written to files only; it is never
// printed, logged or kept. Plain synchronous class; any thread.
#pragma once

#include "ArchiveWriter.h"
#include "repository/core/RepositoryResult.h"

#include <QDateTime>
#include <QMap>
#include <QVector>
#include <QString>
#include <QStringList>

namespace ovrarepo {

class RepositoryPublisher {
public:
    struct PackResult {
        RepositoryResult result;
        quint64 serial = 0;
        QStringList packages;
    };
    struct VerifyResult {
        RepositoryResult result;
        quint64 serial = 0;
        QStringList problems; // one line per fault found
        // Of the keys given (Base64), those that signed the index and those
        // that did not.
        QStringList signedBy;
        QStringList notSignedBy;
        QDateTime expires; // invalid when the index names none
        // Packages with a staged release (the index's, in name order).
        struct Staged {
            QString package;
            QString mainVersion;
            QString version;
            double fraction = 0;
            QString salt;
        };
        QVector<Staged> staged;
    };
    // A package published as a staged release beside the main version the
    // repository's index already lists.
    struct Stage {
        double fraction = 0;
        QString salt; // empty: "<package>-<version>" of the staged version
    };
    struct PackOptions {
        // Every key signs the index (one line each in index.json.sig).
        QStringList privateKeyPaths;
        ArchiveFormat format = ArchiveFormat::TarGz;
        qint64 chunkSize = 4 << 20;
        // In a .tar.zst, files of at least this many bytes own their chunks
        // (0: none does).
        qint64 alignFrom = ArchiveWriter::kDefaultAlignFrom;
        // The index expires this many days after packing...
        int expiresInDays = 30;
        // ... or at this time, when valid (tests make expired indexes).
        QDateTime expiresAt;
        // Package -> its stage: the new version is staged, the main version
        // stays the one of the existing index (a staged release already
        // there of the same version keeps its salt unless one is given).
        // Packages not named here are published as main versions.
        QMap<QString, Stage> stages;
    };
    // "PACKAGE=FRACTION[,salt=SALT]", the tool's --stage; false with `why`.
    [[nodiscard]] static bool parseStage(const QString& text, QString* package, Stage* stage, QString* why);
    static constexpr int kMaxExpiresInDays = 3650;

    // Writes a new Ed25519 private key as PEM to `privateKeyPath` (created,
    // mode 0600; an existing file is left alone and refused) and returns the
    // public key in Base64 for the host settings.
    static RepositoryResult keygen(const QString& privateKeyPath, QString* publicKeyBase64);

    // Packs every subfolder of `dir` as a package into `outRepo` and writes
    // a signed index.json with the previous serial there + 1. Versions come
    // from `dir`/manifest.json ({"versions": {"<package>": "<version>"}})
    // where it names the package, else from the hash of the content.
    // Archives of earlier publications stay for clients still fetching them.
    // The index lists each archive's unpacked size and the hashes of its
    // `chunkSize`-long chunks.
    // The index expires after `options.expiresInDays` (1 to
    // kMaxExpiresInDays): a client refuses it after that, so a publisher
    // publishes again before then.
    static constexpr qint64 kDefaultChunkSize = 4 << 20;
    [[nodiscard]] static PackResult pack(const QString& dir, const QString& outRepo, const PackOptions& options);
    [[nodiscard]] static PackResult pack(const QString& dir, const QString& outRepo, const QString& privateKeyPath, ArchiveFormat format,
                                         qint64 chunkSize = kDefaultChunkSize);

    // Checks the signature with the public keys `publicKeysBase64` (one or
    // more, as the publicKey setting writes them: sound when one signed),
    // the index format and expiry, and the size, hash and chunk hashes of
    // every archive the index names.
    [[nodiscard]] static VerifyResult verify(const QString& repo, const QString& publicKeysBase64);

    // The version a package gets when the manifest names none: "c" and the
    // first 16 hex digits of a hash over its names, kinds, modes and bytes.
    [[nodiscard]] static QString contentVersion(const QString& packageDir);
};

} // namespace ovrarepo
