#include "RepositoryDownload.h"

#include "repository/transport/DownloadConditions.h"
#include "repository/fetch/IndexService.h"
#include "repository/trust/IndexSignature.h"
#include "repository/transport/MirrorSet.h"
#include "repository/transport/MirrorWalk.h"
#include "repository/trust/RepositoryIndex.h"
#include "repository/transport/RepositoryNetwork.h"
#include "repository/core/Sha256.h"
#include "repository/transport/UrlFetch.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <functional>
#include <memory>

namespace {

using ovrarepo::RepositoryError;
using ovrarepo::RepositoryResult;

constexpr qint64 kMaxIndexBytes = 16 << 20;

using Sink = std::function<RepositoryResult(const char*, qint64)>;

// One GET through the client's transport, waited for; `sink` gets the body.
// UrlFetch bounds the wait by its connect and stall timeouts.
RepositoryResult get(QNetworkAccessManager* nam, const QUrl& url, const ovrarepo::RepositorySettings& settings,
                     const Sink& sink)
{
    ovrarepo::UrlFetch fetch(nam);
    QEventLoop loop;
    bool answered = false;
    RepositoryResult result = RepositoryResult::failure(RepositoryError::Unreachable, QStringLiteral("no answer"));
    fetch.start(
        ovrarepo::UrlFetch::requestFor(url, settings), [](const ovrarepo::UrlFetch::Response&) { return RepositoryResult::success(); },
        [&sink](const QByteArray& block) { return sink(block.constData(), block.size()); },
        [&](const RepositoryResult& r, const ovrarepo::UrlFetch::Response&) {
            answered = true;
            result = r;
            loop.quit();
        });
    if (!answered)
        loop.exec();
    return result;
}

RepositoryResult getSmall(QNetworkAccessManager* nam, const QUrl& url, const ovrarepo::RepositorySettings& settings,
                          qint64 max, QByteArray* out)
{
    out->clear();
    return get(nam, url, settings, [out, max, url](const char* data, qint64 size) {
        if (out->size() + size > max)
            return RepositoryResult::failure(RepositoryError::InvalidInput,
                                             QStringLiteral("%1 is larger than %2 bytes").arg(url.toString()).arg(max));
        out->append(data, static_cast<int>(size));
        return RepositoryResult::success();
    });
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QSaveFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.commit();
}

// The archive `entry` from `base` into `path`, its size and SHA-256 checked.
RepositoryResult getArchive(QNetworkAccessManager* nam, const QUrl& base, const ovrarepo::IndexEntry& entry,
                            const ovrarepo::RepositorySettings& settings, const QString& path)
{
    const QUrl url = base.resolved(QUrl(entry.file));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    qint64 written = 0;
    RepositoryResult r = get(nam, url, settings, [&](const char* data, qint64 size) {
        if (written + size > entry.size)
            return RepositoryResult::failure(RepositoryError::ChecksumMismatch,
                                             QStringLiteral("%1 is larger than the index says (%2 bytes)").arg(url.toString()).arg(entry.size));
        if (file.write(data, size) != size)
            return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        written += size;
        return RepositoryResult::success();
    });
    file.close();
    if (r.ok() && (written != entry.size || ovrarepo::Sha256::hexOfFile(path) != entry.sha256))
        r = RepositoryResult::failure(RepositoryError::ChecksumMismatch,
                                      QStringLiteral("%1 is not the archive the index names").arg(url.toString()));
    if (!r.ok())
        QFile::remove(path);
    return r;
}

} // namespace

RepositoryResult RepositoryDownload::fetch(const ovrarepo::RepositorySettings& settings, const QStringList& packages,
                                           const QString& folder)
{
    RepositoryResult why = settings.access();
    if (!why.ok())
        return why;
    const std::unique_ptr<ovrarepo::RepositoryNetwork> nam(ovrarepo::RepositoryNetwork::create(settings, nullptr, &why));
    if (!nam)
        return why;
    const ovrarepo::MirrorSet places(QVector<QUrl>{settings.url} + settings.mirrors);

    // The index and its signature from the first place that gives one that
    // verifies, walked as the client walks them.
    ovrarepo::RepositoryIndex index;
    QByteArray body;
    QByteArray signature;
    ovrarepo::MirrorWalk indexWalk(places);
    for (;;) {
        RepositoryResult r = getSmall(nam.get(), indexWalk.file(QStringLiteral("index.json")), settings, kMaxIndexBytes, &body);
        if (r.ok())
            r = getSmall(nam.get(), indexWalk.file(QStringLiteral("index.json.sig")), settings,
                         ovrarepo::IndexSignature::kMaxBytes, &signature);
        if (r.ok())
            r = ovrarepo::IndexService::checkSigned(body, signature, settings, 0, &index);
        if (r.ok()) {
            indexWalk.succeeded();
            break;
        }
        indexWalk.fail(r);
        if (!indexWalk.advance())
            return RepositoryResult::failure(RepositoryError::Unreachable,
                                             QStringLiteral("no trusted index: %1").arg(indexWalk.outcome(r).message));
    }
    if (!writeAll(folder + QStringLiteral("/index.json"), body) || !writeAll(folder + QStringLiteral("/index.json.sig"), signature))
        return RepositoryResult::failure(RepositoryError::WriteFailed, QStringLiteral("cannot write to %1").arg(folder));

    // The network and battery are asked once, for all the archives, before
    // the first byte of one is asked for.
    qint64 total = 0;
    for (const QString& package : packages) {
        const ovrarepo::IndexEntry* entry = index.find(package);
        if (entry == nullptr)
            return RepositoryResult::failure(RepositoryError::UnknownPackage, QStringLiteral("the repository does not offer %1").arg(package));
        total += entry->size;
    }
    const RepositoryResult allowed = ovrarepo::DownloadConditions::check(settings, QStringLiteral("the bundle's archives"), total);
    if (!allowed.ok())
        return allowed;
    for (const QString& package : packages) {
        const ovrarepo::IndexEntry* entry = index.find(package);
        const QString path = folder + QLatin1Char('/') + entry->file;
        if (QFileInfo::exists(path))
            continue; // two packages of one archive
        ovrarepo::MirrorWalk archiveWalk(places);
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
