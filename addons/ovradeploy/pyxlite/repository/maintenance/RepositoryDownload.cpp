/*
 * Builds the folder in a fixed order: the signed index first, then one permission check on the
 * summed archive sizes, then the archives one after another. Both the index files and the archives
 * go through get(), which turns the asynchronous UrlFetch into a blocking call and passes body
 * blocks to a sink that can refuse them. getSmall() collects a body in memory for signature
 * checking, while getArchive() writes to disk and hashes the result. fetch() retries each of these
 * over a mirror walk and returns at the first step that no place could satisfy.
 */
#include "RepositoryDownload.h"

#include "DownloadConditions.h"
#include "IndexService.h"
#include "IndexSignature.h"
#include "MirrorSet.h"
#include "MirrorWalk.h"
#include "RepositoryIndex.h"
#include "RepositoryNetwork.h"
#include "Sha256.h"
#include "UrlFetch.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <functional>
#include <memory>

namespace ovrarepo {

namespace {


// 16 << 20 is 16,777,216 bytes, small enough for the int length that getSmall() appends with.
constexpr qint64 kMaxIndexBytes = 16 << 20;

using Sink = std::function<RepositoryResult(const char*, qint64)>;

// One GET through the client's transport, waited for; `sink` gets the body.
// UrlFetch bounds the wait by its connect and stall timeouts.
RepositoryResult get(QNetworkAccessManager* nam, const QUrl& url, const RepositorySettings& settings,
                     const Sink& sink)
{
    UrlFetch fetch(nam);
    QEventLoop loop;
    // The callbacks write to these locals by reference, so this frame must stay alive until the
    // final callback has run.
    bool answered = false;
    RepositoryResult result = RepositoryResult::failure(RepositoryError::Unreachable, QStringLiteral("no answer"));
    fetch.start(
        UrlFetch::requestFor(url, settings), [](const UrlFetch::Response&) { return RepositoryResult::success(); },
        [&sink](const QByteArray& block) { return sink(block.constData(), block.size()); },
        [&](const RepositoryResult& r, const UrlFetch::Response&) {
            answered = true;
            result = r;
            loop.quit();
        });
    // If the final callback already ran inside start(), its quit() came before exec() and had no
    // effect; entering the loop then would wait for a quit that never comes.
    if (!answered)
        loop.exec();
    return result;
}

RepositoryResult getSmall(QNetworkAccessManager* nam, const QUrl& url, const RepositorySettings& settings,
                          qint64 max, QByteArray* out)
{
    // fetch() passes the same buffers for each place it tries, so the remains of a failed attempt
    // must go first.
    out->clear();
    return get(nam, url, settings, [out, max, url](const char* data, qint64 size) {
        // Tested before appending, so the buffer never grows past max; a body of exactly max bytes
        // is accepted.
        if (out->size() + size > max)
            return RepositoryResult::failure(RepositoryError::InvalidInput,
                                             QStringLiteral("%1 is larger than %2 bytes").arg(url.toString()).arg(max));
        out->append(data, static_cast<int>(size));
        return RepositoryResult::success();
    });
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    // QSaveFile writes to a temporary file and renames it on commit(). When open or write fails,
    // commit() is not reached and nothing appears under the final name.
    QSaveFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.commit();
}

// The archive `entry` from `base` into `path`, its size and SHA-256 checked.
RepositoryResult getArchive(QNetworkAccessManager* nam, const QUrl& base, const IndexEntry& entry,
                            const RepositorySettings& settings, const QString& path)
{
    // Resolved by URL rules: a base path /repo/ with a.zip gives /repo/a.zip, whereas /repo
    // without the final slash would give /a.zip.
    const QUrl url = base.resolved(QUrl(entry.file));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    qint64 written = 0;
    RepositoryResult r = get(nam, url, settings, [&](const char* data, qint64 size) {
        // With an entry size of 1000 and 900 bytes written, a block of 200 would make 1100 and is
        // refused whole, before any of it reaches the disk.
        if (written + size > entry.size)
            return RepositoryResult::failure(RepositoryError::ChecksumMismatch,
                                             QStringLiteral("%1 is larger than the index says (%2 bytes)").arg(url.toString()).arg(entry.size));
        if (file.write(data, size) != size)
            return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        written += size;
        return RepositoryResult::success();
    });
    // Closing flushes buffered bytes; the hash below reads the file by its path and would
    // otherwise miss them.
    file.close();
    // The sink catches only a body that is too long; one that ended early shows up here, before
    // the hash is computed.
    if (r.ok() && (written != entry.size || Sha256::hexOfFile(path) != entry.sha256))
        r = RepositoryResult::failure(RepositoryError::ChecksumMismatch,
                                      QStringLiteral("%1 is not the archive the index names").arg(url.toString()));
    // A rejected file must not stay behind, because fetch() takes an existing file for an archive
    // already fetched.
    if (!r.ok())
        QFile::remove(path);
    return r;
}

} // namespace

RepositoryResult RepositoryDownload::fetch(const RepositorySettings& settings, const QStringList& packages,
                                           const QString& folder)
{
    RepositoryResult why = settings.access();
    if (!why.ok())
        return why;
    const std::unique_ptr<RepositoryNetwork> nam(RepositoryNetwork::create(settings, nullptr, &why));
    if (!nam)
        return why;
    const MirrorSet places(QVector<QUrl>{settings.url} + settings.mirrors);

    // The index and its signature from the first place that gives one that
    // verifies, walked as the client walks them.
    RepositoryIndex index;
    QByteArray body;
    QByteArray signature;
    MirrorWalk indexWalk(places);
    for (;;) {
        // Index and signature are asked of the same place, and a failure of either restarts the
        // pair at the next one, since a signature fits only the exact bytes it was made for.
        RepositoryResult r = getSmall(nam.get(), indexWalk.file(QStringLiteral("index.json")), settings, kMaxIndexBytes, &body);
        if (r.ok())
            r = getSmall(nam.get(), indexWalk.file(QStringLiteral("index.json.sig")), settings,
                         IndexSignature::kMaxBytes, &signature);
        if (r.ok())
            r = IndexService::checkSigned(body, signature, settings, 0, &index);
        if (r.ok()) {
            indexWalk.succeeded();
            break;
        }
        indexWalk.fail(r);
        if (!indexWalk.advance())
            return RepositoryResult::failure(RepositoryError::Unreachable,
                                             QStringLiteral("no trusted index: %1").arg(indexWalk.outcome(r).message));
    }
    // The bytes are stored as received, not written out again from the parsed index, so the
    // signature still matches.
    if (!writeAll(folder + QStringLiteral("/index.json"), body) || !writeAll(folder + QStringLiteral("/index.json.sig"), signature))
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("cannot write to %1").arg(folder));

    // The network and battery are asked once, for all the archives, before
    // the first byte of one is asked for.
    qint64 total = 0;
    // This pass also proves that each package has an entry, which the download loop relies on when
    // it uses find() without a null test. An archive shared by two packages counts twice: 300
    // bytes add 600 to the total.
    for (const QString& package : packages) {
        const IndexEntry* entry = index.find(package);
        if (entry == nullptr)
            return RepositoryResult::failure(RepositoryError::UnknownPackage, QStringLiteral("the repository does not offer %1").arg(package));
        total += entry->size;
    }
    const RepositoryResult allowed = DownloadConditions::check(settings, QStringLiteral("the bundle's archives"), total);
    if (!allowed.ok())
        return allowed;
    for (const QString& package : packages) {
        const IndexEntry* entry = index.find(package);
        const QString path = folder + QLatin1Char('/') + entry->file;
        if (QFileInfo::exists(path))
            continue; // two packages of one archive
        MirrorWalk archiveWalk(places);
        for (;;) {
            const RepositoryResult r = getArchive(nam.get(), archiveWalk.base(), *entry, settings, path);
            if (r.ok())
                break;
            archiveWalk.fail(r);
            if (!archiveWalk.advance())
                return RepositoryResult::failure(RepositoryError::ChecksumMismatch,
                                                 QStringLiteral("%1 could not be had: %2").arg(package, archiveWalk.outcome(r).message));
        }
    }
    return RepositoryResult::success();
}

} // namespace ovrarepo
