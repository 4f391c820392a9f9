// What an installed package's folder held when it was installed: every
// regular file's relative path, size and SHA-256, and every symlink's
// target, with the version and archive hash of the record it goes with. Kept
// outside the package folder, where PackageStore::manifestPath() says, so
// that checking a package needs neither its archive nor a reproducible one.
//
// Built in bounded steps (a package may hold many gigabytes) by Builder;
// compared with a folder by compare(). Plain value and synchronous helpers;
// thread contract: one object per thread.
#pragma once

#include "DirHandle.h"
#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QByteArray>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

namespace ovrarepo {

class FileManifest {
public:
    struct Item {
        bool symlink = false;
        qint64 size = 0;    // regular files
        QByteArray sha256;  // regular files: the 32 bytes of the SHA-256 (hex in the stored form)
        QByteArray target;  // symlinks: the link's own text
        bool operator==(const Item& o) const
        {
            return symlink == o.symlink && size == o.size && sha256 == o.sha256 && target == o.target;
        }
    };
    // What compare() found.
    struct Differences {
        QStringList changed; // other size, content, type or link target
        QStringList missing; // in the manifest, not in the folder
        QStringList added;   // in the folder, not in the manifest
        bool isEmpty() const { return changed.isEmpty() && missing.isEmpty() && added.isEmpty(); }
    };

    // Hashes a folder's files, about `budget` bytes per step.
    class Builder {
    public:
        explicit Builder(const QString& dir);
        ~Builder();
        Builder(const Builder&) = delete;
        Builder& operator=(const Builder&) = delete;
        enum class Step : int { More = 0, Done = 1, Failed = 2 };
        [[nodiscard]] Step step(qint64 budget);
        const RepositoryResult& result() const { return result_; }
        // After Done.
        FileManifest take();

    private:
        Step fail(const QString& why);
        QString dir_;
        std::unique_ptr<QDirIterator> it_;
        QFile file_;
        QString current_;
        Item item_;
        std::unique_ptr<class Sha256> hash_;
        std::unique_ptr<FileManifest> manifest_; // the enclosing type is incomplete here
        RepositoryResult result_;
    };

    QString version;
    QString archiveSha256;
    QMap<QString, Item> items; // relative path -> item

    // The whole folder at once (for tools and tests).
    static RepositoryResult build(const QString& dir, FileManifest* out);

    // Reads and writes the stored form; read() refuses anything else, and
    // more than kMaxBytes.
    static constexpr qint64 kMaxBytes = 512LL << 20;
    [[nodiscard]] static RepositoryResult read(const QString& path, FileManifest* out);
    [[nodiscard]] RepositoryResult write(const QString& path) const;
    // The stored form `bytes`, read from what `shown` names.
    [[nodiscard]] static RepositoryResult parse(const QByteArray& bytes, const QString& shown, FileManifest* out);
    // Writes `name` in the open folder `dir` (replaced in one rename, its
    // data synced); `shown` names it in a failure.
    [[nodiscard]] RepositoryResult writeIn(const DirHandle& dir, const QByteArray& name, const QString& shown) const;

    // The folder against this manifest; *why set when it could not be read.
    [[nodiscard]] Differences compare(const QString& dir, QString* why) const;
};

} // namespace ovrarepo
