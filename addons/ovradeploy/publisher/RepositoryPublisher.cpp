/*
 * Publishes a folder of packages as a signed repository and checks such a repository again.
 * Packing reads the keys, the index already in the output folder and the manifest, then archives
 * and hashes one package after another, and only at the end signs and replaces the index. The old
 * index.json is the state carried from run to run: it supplies the serial to exceed, the main
 * versions kept beside staged ones, and their salts. Verifying goes the other way, from signature
 * to index to each archive on disk. Errors travel as RepositoryResult values, not exceptions.
 */
#include "RepositoryPublisher.h"

#include "host/zpluginconfig.h"
#include "repository/unpack/ArchiveExtractor.h"
#include "repository/trust/ChunkVerifier.h"
#include "repository/core/DescriptorWrite.h"
#include "repository/trust/Ed25519.h"
#include "repository/trust/IndexSignature.h"
#include "repository/transport/RepositorySettings.h"
#include "repository/trust/RepositoryIndex.h"
#include "repository/core/Sha256.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <json/json.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace ovrarepo {
namespace {

RepositoryResult invalid(const QString& why) { return RepositoryResult::failure(RepositoryError::InvalidInput, why); }

// The size is compared before anything is read, so a file over `max` is refused without being
// loaded; one of exactly `max` bytes passes. Failures come back as InvalidInput, which pack()
// changes to KeyError for key files.
RepositoryResult readSmallFile(const QString& path, qint64 max, QByteArray* out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return invalid(QStringLiteral("Cannot read %1: %2.").arg(path, f.errorString()));
    if (f.size() > max)
        return invalid(QStringLiteral("%1 is larger than %2 bytes.").arg(path).arg(max));
    *out = f.readAll();
    return RepositoryResult::success();
}

// QSaveFile writes to a temporary file and renames it over `path` in commit(). A failure before
// that leaves the old file as it was, so a reader sees the old bytes or the new ones, not a
// mixture.
RepositoryResult writeAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Cannot write %1: %2.").arg(path, f.errorString()));
    return RepositoryResult::success();
}

/* manifest.json (optional, in the folder being packed):
 *   {"versions": {"<package>": "<version>", ...}}
 * Packages it does not name get their content version. */
RepositoryResult readManifest(const QString& dir, QMap<QString, QString>* versions)
{
    const QString path = dir + QStringLiteral("/manifest.json");
    // No manifest is a success that leaves `versions` empty, so that pack() falls back to
    // contentVersion for each package.
    if (!QFileInfo::exists(path))
        return RepositoryResult::success();
    QByteArray bytes;
    RepositoryResult r = readSmallFile(path, 1 << 20, &bytes);
    if (!r.ok())
        return r;
    // jsoncpp reports some errors by throwing; the catch below turns them into an ordinary result,
    // since the callers handle no exceptions.
    try {
        Json::Value root;
        Json::Reader reader(Json::Features::strictMode());
        // The object check has to come before the lookup by name below, which jsoncpp does not
        // allow on an array or a string.
        if (!reader.parse(bytes.constData(), bytes.constData() + bytes.size(), root, false) || !root.isObject())
            return invalid(QStringLiteral("%1 is not a JSON object.").arg(path));
        const Json::Value& v = root["versions"];
        if (!v.isObject())
            return invalid(QStringLiteral("%1 has no \"versions\" object.").arg(path));
        for (auto it = v.begin(); it != v.end(); ++it) {
            const QString name = QString::fromStdString(it.name());
            // Checked here so that the message can name the manifest and the package. Whether the
            // name is a folder being packed is checked at the end of pack().
            if (!it->isString() || !RepositoryIndex::isValidVersion(QString::fromStdString(it->asString())))
                return invalid(QStringLiteral("%1: the version of %2 is not a valid version.").arg(path, name));
            versions->insert(name, QString::fromStdString(it->asString()));
        }
    } catch (...) {
        return invalid(QStringLiteral("%1 could not be read as JSON.").arg(path));
    }
    return RepositoryResult::success();
}

// Replaces each character of the version outside ASCII letters, digits and ". _ - +" by an
// underscore, so a slash cannot lead into another folder. Package "app" with version "1.0:rc/2" as
// a zip gives "app-1.0_rc_2.zip". The index keeps the version unchanged; only the file name is
// altered.
QString fileNameFor(const QString& package, const QString& version, ArchiveFormat format)
{
    QString safe = version;
    for (QChar& c : safe) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == '_'
            || u == '-' || u == '+';
        if (!ok)
            c = QLatin1Char('_');
    }
    return package + QLatin1Char('-') + safe + ArchiveWriter::extension(format);
}

} // namespace

// Writes the new private key to a file of its own and hands back the public half as Base64.
// `publicKeyBase64` is set only on success, once the file is written and closed without error.
RepositoryResult RepositoryPublisher::keygen(const QString& privateKeyPath, QString* publicKeyBase64)
{
    QByteArray pem;
    QByteArray pub;
    RepositoryResult r = Ed25519::generate(&pem, &pub);
    if (!r.ok())
        return r;
    const QByteArray path = QFile::encodeName(privateKeyPath);
    // O_EXCL makes the call fail when the path exists, so an existing key is not overwritten. The
    // mode keeps the file private from the moment it exists.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // The text is taken first, because the calls that follow may change errno.
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        OPENSSL_cleanse(pem.data(), static_cast<size_t>(pem.size()));
        return RepositoryResult::failure(RepositoryError::KeyError, QStringLiteral("Cannot create %1: %2.").arg(privateKeyPath, why));
    }
    ::fchmod(fd, 0600); // whatever the umask
    int writeError = DescriptorWrite::writeAll(fd, pem.constData(), pem.size());
    bool ok = writeError == 0;
    // close() can be the first to report a failed write, so it decides as well; an earlier write
    // error keeps its own code.
    if (::close(fd) != 0 && ok) {
        ok = false;
        writeError = errno;
    }
    // Done before the branch below, so that the private key is wiped from this buffer on success
    // and on failure alike.
    OPENSSL_cleanse(pem.data(), static_cast<size_t>(pem.size()));
    // The incomplete file is removed; left in place, it would make the next attempt fail on
    // O_EXCL.
    if (!ok) {
        ::unlink(path.constData());
        return RepositoryResult::failure(RepositoryError::KeyError, QStringLiteral("Cannot write %1: %2.")
                                                                        .arg(privateKeyPath, QString::fromLocal8Bit(std::strerror(writeError))));
    }
    *publicKeyBase64 = QString::fromLatin1(pub.toBase64());
    return RepositoryResult::success();
}

// Derives a version from what is in the folder: a SHA-256 over one line per entry, made of its
// relative name, its kind and, for files and links, the content hash or the target. Times and
// owners are left out, so a fresh copy of the same files keeps its version, while editing one file
// changes it.
QString RepositoryPublisher::contentVersion(const QString& packageDir)
{
    QStringList names;
    QDirIterator it(packageDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    const QDir base(packageDir);
    while (it.hasNext())
        names.append(base.relativeFilePath(it.next()));
    // The digest depends on the order of the lines, and the iterator promises none.
    std::sort(names.begin(), names.end());
    Sha256 h;
    for (const QString& name : names) {
        const QFileInfo fi(base.filePath(name));
        QByteArray line = QFile::encodeName(name) + '\0';
        // Tested before isDir() and the file case, which would both look at the link's target
        // instead of the link.
        if (fi.isSymLink()) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(fi.filePath()).constData(), target, sizeof target);
            line += "l\0" + QByteArray(target, n > 0 ? static_cast<int>(n) : 0);
        }
        else if (fi.isDir())
            line += "d";
        else
            line += (fi.permission(QFileDevice::ExeOwner) ? "x\0" : "f\0") + Sha256::hexOfFile(fi.filePath()).toLatin1();
        line += '\n';
        h.add(line);
    }
    // The letter and the first 16 of the 64 hex digits: 17 characters in all.
    return QLatin1Char('c') + h.finishHex().left(16);
}

// Short form for a single key. What it does not set, such as expiry, stages and the alignment
// threshold, keeps the defaults of PackOptions.
RepositoryPublisher::PackResult RepositoryPublisher::pack(const QString& dir, const QString& outRepo, const QString& privateKeyPath,
                                                          ArchiveFormat format, qint64 chunkSize)
{
    PackOptions options;
    options.privateKeyPaths = QStringList{privateKeyPath};
    options.format = format;
    options.chunkSize = chunkSize;
    return pack(dir, outRepo, options);
}

// Settings, keys and stages are checked before the first archive is written, and the index is
// replaced last. A run that fails on a package therefore leaves the published index.json and its
// signature untouched, though archives finished earlier in that run stay in the folder.
RepositoryPublisher::PackResult RepositoryPublisher::pack(const QString& dirArg, const QString& outRepoArg, const PackOptions& options)
{
    // Entry names are made relative to the package folders: work on absolute
    // paths so that a relative argument cannot leak into them.
    const QString dir = QDir(dirArg).absolutePath();
    const QString outRepo = QDir(outRepoArg).absolutePath();
    const ArchiveFormat format = options.format;
    const qint64 chunkSize = options.chunkSize;
    PackResult out;
    if (chunkSize < RepositoryIndex::kMinChunkSize || chunkSize > RepositoryIndex::kMaxChunkSize) {
        out.result = invalid(QStringLiteral("The chunk size must be from %1 to %2 bytes.")
                                 .arg(RepositoryIndex::kMinChunkSize)
                                 .arg(RepositoryIndex::kMaxChunkSize));
        return out;
    }
    // A valid `expiresAt` takes precedence, and the number of days is then neither checked nor
    // used.
    if (!options.expiresAt.isValid() && (options.expiresInDays < 1 || options.expiresInDays > kMaxExpiresInDays)) {
        out.result = invalid(QStringLiteral("The index must expire in 1 to %1 days.").arg(kMaxExpiresInDays));
        return out;
    }
    if (options.privateKeyPaths.isEmpty() || options.privateKeyPaths.size() > RepositorySettings::kMaxPublicKeys) {
        out.result = invalid(QStringLiteral("Give 1 to %1 signing keys.").arg(RepositorySettings::kMaxPublicKeys));
        return out;
    }
    if (!QFileInfo(dir).isDir()) {
        out.result = invalid(QStringLiteral("%1 is not a folder.").arg(dir));
        return out;
    }
    // The keys' PEM, wiped whichever way this function returns.
    struct Pems {
        QVector<QByteArray> list;
        ~Pems()
        {
            for (QByteArray& pem : list)
                OPENSSL_cleanse(pem.data(), static_cast<size_t>(pem.size()));
        }
    } pems;
    for (const QString& path : options.privateKeyPaths) {
        // The element is appended empty and filled in place, so that the key text belongs to
        // `pems`, and is wiped by it, from the moment it is read.
        pems.list.append(QByteArray());
        out.result = readSmallFile(path, 1 << 16, &pems.list.last());
        if (!out.result.ok()) {
            // An unreadable key file counts as a key problem here, not as the InvalidInput that
            // readSmallFile reports.
            out.result.error = RepositoryError::KeyError;
            return out;
        }
        QByteArray pub;
        // Deriving the public key proves that the file holds a usable private key before any
        // archive is built; signing comes only at the very end.
        out.result = Ed25519::publicKeyOf(pems.list.last(), &pub);
        if (!out.result.ok()) {
            out.result.message = QStringLiteral("%1: %2").arg(path, out.result.message);
            return out;
        }
    }
    // Cleared first, so that a value left by some earlier call is not reported as the reason.
    errno = 0;
    if (!QDir().mkpath(outRepo)) {
        // QDir does not say why; the failing mkdir() left its reason in errno.
        const QString why = errno != 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                       : QStringLiteral("a part of the path is not a folder");
        out.result = RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("Cannot create %1: %2.").arg(outRepo, why));
        return out;
    }

    // Sets the result and returns a copy of `out` as it stands, so a failed run still lists the
    // packages whose archives were completed.
    auto finish = [&](const RepositoryResult& r) {
        out.result = r;
        return out;
    };

    // Stays 0 when the folder holds no index yet, which makes the first serial 1.
    quint64 previous = 0;
    const QString indexPath = outRepo + QStringLiteral("/index.json");
    RepositoryIndex old;
    if (QFileInfo::exists(indexPath)) {
        QByteArray bytes;
        RepositoryResult r = readSmallFile(indexPath, 16 << 20, &bytes);
        if (r.ok())
            r = RepositoryIndex::parse(bytes, &zpluginconfig::isValidPackageName, &old);
        // An unreadable index stops the run. Starting again from 1 would produce an index that
        // clients holding a higher serial refuse.
        if (!r.ok())
            return finish(invalid(QStringLiteral("The existing %1 cannot be read, so the next serial is unknown: %2").arg(indexPath, r.message)));
        previous = old.serial();
    }
    // Clients refuse every index with a lower serial than one they accepted
    // (per key, for good): the highest serial would be the last this key
    // could ever publish.
    if (previous >= std::numeric_limits<quint64>::max() - 1)
        return finish(invalid(QStringLiteral("The existing %1 has serial %2: the next would be %3 or beyond, after which "
                                             "clients that accepted it would refuse every later index of this key. "
                                             "Publish with a new key into a new repository instead.")
                                  .arg(indexPath)
                                  .arg(previous)
                                  .arg(std::numeric_limits<quint64>::max())));

    QMap<QString, QString> versions;
    RepositoryResult r = readManifest(dir, &versions);
    if (!r.ok())
        return finish(r);
    // Only folders directly below `dir` count as packages. Plain files such as manifest.json are
    // passed over, and so are hidden folders, since QDir::Hidden is not given.
    const QStringList packages = QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // Runs ahead of the packing loop, so that a mistyped stage is refused before any archive is
    // built or replaced.
    for (auto it = options.stages.begin(); it != options.stages.end(); ++it) {
        if (!packages.contains(it.key()))
            return finish(invalid(QStringLiteral("%1 is staged but is not a folder in %2.").arg(it.key(), dir)));
        // A staged release is listed beside a main version, and that main entry can only come from
        // the existing index.
        if (old.find(it.key()) == nullptr)
            return finish(invalid(QStringLiteral("%1 cannot be staged: the existing index lists no version of it to keep "
                                                 "as the main one. Publish it once without staging.")
                                      .arg(it.key())));
        // Written as a negated range because NaN fails every comparison: `fraction < 0 || fraction
        // > 1` would let it through.
        if (!(it->fraction >= 0 && it->fraction <= 1))
            return finish(invalid(QStringLiteral("The fraction of %1 must be from 0 to 1.").arg(it.key())));
        if (!it->salt.isEmpty() && !RepositoryIndex::isValidVersion(it->salt))
            return finish(invalid(QStringLiteral("The salt of %1 must be 1 to 128 printable ASCII characters.").arg(it.key())));
    }

    // Starts empty, so the result lists just the packages found in `dir`. One that was in the old
    // index but has no folder now drops out, and its archive file is not deleted here.
    RepositoryIndex index;
    // After serial 41 this is 42. The check on `previous` above also keeps the sum from wrapping
    // round to 0.
    index.setSerial(previous + 1);
    index.setExpires(options.expiresAt.isValid() ? options.expiresAt
                                                 : QDateTime::currentDateTimeUtc().addDays(options.expiresInDays));
    for (const QString& package : packages) {
        // Checked before the name becomes part of any path below.
        if (!RepositoryIndex::isValidPackage(package, &zpluginconfig::isValidPackageName))
            return finish(invalid(QStringLiteral("\"%1\" is not a valid package name.").arg(package)));
        const QString packageDir = dir + QLatin1Char('/') + package;
        IndexEntry entry;
        // The manifest's version wins; the hash of the folder's content is the fallback.
        entry.version = versions.value(package, contentVersion(packageDir));
        entry.file = fileNameFor(package, entry.version, format);
        const QString archivePath = outRepo + QLatin1Char('/') + entry.file;
        // The temporary file is in the same folder as the target, so the rename stays on one file
        // system, and an unfinished archive does not appear under the name an index uses.
        const QString tmpPath = outRepo + QStringLiteral("/.") + entry.file + QStringLiteral(".tmp");
        ArchiveWriter::Alignment alignment;
        // A threshold of 0 or less turns alignment off by way of chunk size 0. With 4 MiB chunks
        // and a threshold of 8 MiB, a 10 MiB file in a .tar.zst starts at a multiple of 4 MiB; the
        // other formats ignore both values.
        alignment.chunkSize = options.alignFrom > 0 ? chunkSize : 0;
        alignment.from = options.alignFrom;
        r = ArchiveWriter::writeFolder(packageDir, tmpPath, format, alignment, &entry.files);
        if (r.ok()) {
            // QFile::rename() does not overwrite, so the previous archive of that name has to go
            // first. This happens only once the new one is complete.
            QFile::remove(archivePath);
            QFile written(tmpPath);
            if (!written.rename(archivePath))
                r = RepositoryResult::failure(RepositoryError::WriteFailed,
                                              QStringLiteral("Cannot write %1: %2.").arg(archivePath, written.errorString()));
        }
        if (!r.ok()) {
            // Also covers a failed rename, after which the finished archive would be left under
            // its temporary name.
            QFile::remove(tmpPath);
            return finish(r);
        }
        entry.size = QFileInfo(archivePath).size();
        entry.chunkSize = chunkSize;
        // The hashes are taken from the file on disk, in the same chunk size that the entry
        // records, because clients compare against exactly these.
        r = ChunkVerifier::hashFile(archivePath, chunkSize, &entry.chunks, &entry.sha256);
        QString why;
        // Gives the unpacked size and tests the result as well: an archive that the extractor's
        // own code cannot read back is not published.
        if (r.ok() && !ArchiveExtractor::unpackedSizeOf(archivePath, &entry.unpackedSize, &why))
            r = RepositoryResult::failure(RepositoryError::BadArchive, QStringLiteral("Cannot read back %1: %2.").arg(archivePath, why));
        if (!r.ok())
            return finish(r);
        out.packages.append(package);
        auto stage = options.stages.constFind(package);
        if (stage == options.stages.constEnd()) {
            // The usual case: the new entry becomes the main version. A release staged earlier for
            // this package ends here, because `index` takes nothing over from `old` by itself.
            index.setPackage(package, entry);
            continue;
        }
        // Cannot be null: the loop over the stages has already refused packages that `old` does
        // not list.
        const IndexEntry& main = *old.find(package);
        if (main.version == entry.version)
            return finish(invalid(QStringLiteral("%1 %2 is the main version already; there is nothing new to stage.")
                                      .arg(package, entry.version)));
        // The new index goes on naming the main version's archive, which this run does not
        // rebuild, so the file must still be in the folder.
        if (!QFileInfo(outRepo + QLatin1Char('/') + main.file).isFile())
            return finish(invalid(QStringLiteral("%1 cannot be staged: %2, the archive of its main version %3, is not in %4.")
                                      .arg(package, main.file, main.version, outRepo)));
        StagedRelease staged;
        staged.entry = entry;
        staged.fraction = stage->fraction;
        staged.salt = stage->salt;
        // The same release staged again (a fraction raised): the same
        // salt, so that no machine that had it leaves.
        const StagedRelease* before = old.findStaged(package);
        // The salt is chosen in three steps: the one given, else that of the same version already
        // staged, else package and version. Raising "app" 2.0 from 0.1 to 0.5 without a salt keeps
        // the earlier one; staging 2.0 for the first time gives "app-2.0".
        if (staged.salt.isEmpty() && before != nullptr && before->entry.version == entry.version)
            staged.salt = before->salt;
        if (staged.salt.isEmpty())
            staged.salt = (package + QLatin1Char('-') + entry.version).left(128);
        // The old main entry is copied over unchanged and the new archive is listed only as the
        // staged release.
        index.setPackage(package, main);
        index.setStaged(package, staged);
    }
    // A manifest name without a folder, such as a misspelt one, is refused instead of ignored. The
    // folder it was meant for would otherwise be published under its content version.
    for (auto it = versions.begin(); it != versions.end(); ++it) {
        if (!packages.contains(it.key()))
            return finish(invalid(QStringLiteral("manifest.json names %1, which is not a folder in %2.").arg(it.key(), dir)));
    }

    // Serialised once: the signatures cover these exact bytes, so the same array has to be signed
    // and written.
    const QByteArray bytes = index.toJson();
    QVector<QByteArray> sigs;
    // One signature per key, in the order the keys were given, so that a client knowing any one of
    // them can accept the index.
    for (const QByteArray& pem : pems.list) {
        QByteArray sig;
        r = Ed25519::sign(pem, bytes, &sig);
        if (!r.ok())
            return finish(r);
        sigs.append(sig);
    }
    // The signature first: a client that reads the new index with the old
    // signature refuses it and tries again on its next fetch.
    r = writeAtomically(outRepo + QStringLiteral("/index.json.sig"), IndexSignature::toText(sigs));
    if (r.ok())
        r = writeAtomically(indexPath, bytes);
    if (!r.ok())
        return finish(r);
    // Set only now, so a failed run does not report a serial that was never published.
    out.serial = index.serial();
    return finish(RepositoryResult::success());
}

// Checks a repository folder in the order signature, index, archives. A bad key list, an
// unreadable file, a missing signature or an index that does not parse ends the check; later
// findings are collected, so one run reports them all.
RepositoryPublisher::VerifyResult RepositoryPublisher::verify(const QString& repo, const QString& publicKeysBase64)
{
    VerifyResult out;
    QVector<QByteArray> keys;
    if (!RepositorySettings::parsePublicKeys(publicKeysBase64, &keys)) {
        out.result = RepositoryResult::failure(RepositoryError::KeyError,
                                               QStringLiteral("The public keys are not Base64 of 32 bytes each, separated by "
                                                              "commas or spaces."));
        return out;
    }
    QByteArray bytes;
    QByteArray sigText;
    out.result = readSmallFile(repo + QStringLiteral("/index.json"), 16 << 20, &bytes);
    if (out.result.ok())
        out.result = readSmallFile(repo + QStringLiteral("/index.json.sig"), IndexSignature::kMaxBytes, &sigText);
    if (!out.result.ok())
        return out;
    // Holds positions in `keys`, not the keys themselves. One match is enough to go on, and the
    // loop below sorts every key into signedBy or notSignedBy, so a key whose signature is absent
    // still shows.
    const QVector<int> signers = IndexSignature::signers(bytes, sigText, keys);
    for (int k = 0; k < keys.size(); ++k)
        (signers.contains(k) ? out.signedBy : out.notSignedBy).append(QString::fromLatin1(keys.at(k).toBase64()));
    // Comes before parsing: an index that none of the keys signed is not interpreted at all.
    if (signers.isEmpty()) {
        out.result = RepositoryResult::failure(RepositoryError::BadSignature,
                                               keys.size() == 1 ? QStringLiteral("index.json.sig does not verify with this key.")
                                                                : QStringLiteral("index.json.sig does not verify with any of these keys."));
        out.problems.append(out.result.message);
        return out;
    }
    RepositoryIndex index;
    out.result = RepositoryIndex::parse(bytes, &zpluginconfig::isValidPackageName, &index);
    if (!out.result.ok()) {
        out.problems.append(out.result.message);
        return out;
    }
    out.expires = index.expires();
    out.serial = index.serial();
    // The result has room for one error code but all messages. This keeps the code of the first
    // problem: an expired index with a missing archive yields Expired and both texts.
    RepositoryError first = RepositoryError::None;
    // Expiry does not end the check, so the archives of an old index are still examined.
    if (index.isExpiredAt(QDateTime::currentDateTimeUtc())) {
        out.problems.append(QStringLiteral("The index expired at %1; clients refuse it.").arg(RepositoryIndex::timeText(index.expires())));
        first = RepositoryError::Expired;
    }
    // Every archive a client may be sent: main versions and staged ones.
    QVector<QPair<QString, IndexEntry>> archives;
    for (auto it = index.packages().begin(); it != index.packages().end(); ++it) {
        archives.append({it.key(), *it});
        const StagedRelease* staged = index.findStaged(it.key());
        if (staged != nullptr) {
            // The staged archive goes through the same checks as the main one, under the same
            // package name.
            archives.append({it.key(), staged->entry});
            out.staged.append({it.key(), it->version, staged->entry.version, staged->fraction, staged->salt});
        }
    }
    for (const auto& archive : archives) {
        const IndexEntry* it = &archive.second;
        const QString path = repo + QLatin1Char('/') + it->file;
        const QFileInfo fi(path);
        // The tests go from cheap to costly: presence, then size, and only when both match is the
        // whole file read for its hashes.
        if (!fi.isFile()) {
            out.problems.append(QStringLiteral("%1: %2 is missing.").arg(archive.first, it->file));
            first = first == RepositoryError::None ? RepositoryError::HttpStatus : first;
        } else if (fi.size() != it->size) {
            out.problems.append(QStringLiteral("%1: %2 has %3 bytes, the index says %4.").arg(archive.first, it->file).arg(fi.size()).arg(it->size));
            first = first == RepositoryError::None ? RepositoryError::SizeMismatch : first;
        } else {
            QVector<QByteArray> chunks;
            QString sha;
            // An entry without chunks is hashed as one chunk of its full size; qMax keeps that
            // chunk size at 1 or more for an entry of 0 bytes.
            const RepositoryResult hashed = ChunkVerifier::hashFile(path, it->hasChunks() ? it->chunkSize : qMax<qint64>(1, it->size),
                                                                     &chunks, &sha);
            // A file that cannot be read to its end is reported in the same way as one with the
            // wrong hash.
            if (!hashed.ok() || sha != it->sha256) {
                out.problems.append(QStringLiteral("%1: %2 does not have the SHA-256 the index names.").arg(archive.first, it->file));
                first = first == RepositoryError::None ? RepositoryError::ChecksumMismatch : first;
            } else if (it->hasChunks() && chunks != it->chunks) {
                out.problems.append(QStringLiteral("%1: %2 does not have the chunk hashes the index names.").arg(archive.first, it->file));
                first = first == RepositoryError::None ? RepositoryError::ChecksumMismatch : first;
            }
        }
    }
    // `first` is set by now whenever there is a problem, since each place above that adds a text
    // without returning also sets it.
    if (!out.problems.isEmpty())
        out.result = RepositoryResult::failure(first, out.problems.join(QLatin1Char(' ')));
    return out;
}

// Parses one stage argument: "app=0.25,salt=x" gives package "app", fraction 0.25 and salt "x".
// The outputs are written only when the whole text is valid; otherwise `why` explains the refusal
// and `package` and `stage` stay as they were.
bool RepositoryPublisher::parseStage(const QString& text, QString* package, Stage* stage, QString* why)
{
    const int eq = text.indexOf(QLatin1Char('='));
    // Refuses a text without "=" (-1) and one that begins with it (0), which would name no
    // package.
    if (eq <= 0) {
        *why = QStringLiteral("--stage takes PACKAGE=FRACTION[,salt=SALT], not '%1'").arg(text);
        return false;
    }
    // Splitting at commas means that a salt cannot contain one: "salt=a,b" leaves the part "b",
    // which is refused below.
    const QStringList parts = text.mid(eq + 1).split(QLatin1Char(','));
    bool ok = false;
    const double fraction = parts.at(0).trimmed().toDouble(&ok);
    if (!ok || !(fraction >= 0 && fraction <= 1)) {
        *why = QStringLiteral("the fraction in --stage %1 must be a number from 0 to 1").arg(text);
        return false;
    }
    Stage out;
    out.fraction = fraction;
    for (int i = 1; i < parts.size(); ++i) {
        // The 5 is the length of "salt=". If the part occurs more than once, the last one counts.
        if (!parts.at(i).startsWith(QLatin1String("salt=")) || !RepositoryIndex::isValidVersion(parts.at(i).mid(5))) {
            *why = QStringLiteral("--stage %1: after the fraction only salt=SALT (1 to 128 printable ASCII) may follow").arg(text);
            return false;
        }
        out.salt = parts.at(i).mid(5);
    }
    *package = text.left(eq).trimmed();
    *stage = out;
    return true;
}

} // namespace ovrarepo
