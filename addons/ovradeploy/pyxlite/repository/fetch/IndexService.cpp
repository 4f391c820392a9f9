#include "IndexService.h"

#include "PackageStore.h"

#include "IndexSignature.h"
#include "RepositoryLog.h"
#include "UrlFetch.h"

#include <QTimer>

namespace ovrarepo {
namespace {

constexpr qint64 kMaxIndexBytes = 16 << 20;

UrlFetch::DataFn collect(QByteArray* into, qint64 max, const char* what)
{
    return [into, max, what](const QByteArray& block) {
        if (into->size() + block.size() > max)
            return RepositoryResult::failure(RepositoryError::MalformedIndex,
                                             QStringLiteral("The repository's %1 is larger than %2 bytes.").arg(QLatin1String(what)).arg(max));
        into->append(block);
        return RepositoryResult::success();
    };
}

} // namespace

IndexService::IndexService(QNetworkAccessManager* nam, const RepositorySettings& settings, const QString& root, QObject* parent)
    : QObject(parent), nam_(nam), settings_(settings), mirrors_(QVector<QUrl>{settings.url} + settings.mirrors), walk_(mirrors_)
{
    serials_ = serialStores(root, settings_);
}

IndexService::~IndexService() = default;

QVector<QUrl> IndexService::archiveUrls(const QString& file) const
{
    QVector<QUrl> out;
    for (const QUrl& base : mirrors_.ordered())
        out.append(base.resolved(QUrl(file)));
    return out;
}

void IndexService::get(DoneFn done)
{
    waiters_.append(std::move(done));
    if (fetch_ != nullptr)
        return; // joins the fetch under way
    if (cached_ && cachedAge_.isValid() && cachedAge_.elapsed() < qint64(settings_.indexMaxAgeSeconds) * 1000) {
        QTimer::singleShot(0, this, [this] {
            if (fetch_ == nullptr)
                deliver(RepositoryResult::success());
        });
        return;
    }
    walk_ = MirrorWalk(mirrors_);
    fetchIndex();
}

void IndexService::fetchIndex()
{
    body_.clear();
    etag_.clear();
    signature_.clear();
    fetch_ = new UrlFetch(nam_, this);
    const QUrl base = walk_.base();
    UrlFetch::Request req = UrlFetch::requestFor(walk_.file(QStringLiteral("index.json")), settings_);
    if (cached_ && base == cachedBase_)
        req.ifNoneMatch = cachedEtag_;
    fetch_->start(
        req, [](const UrlFetch::Response&) { return RepositoryResult::success(); }, collect(&body_, kMaxIndexBytes, "index.json"),
        [this](const RepositoryResult& r, const UrlFetch::Response& response) {
            fetch_->deleteLater();
            fetch_ = nullptr;
            if (!r.ok()) {
                failOver(r);
                return;
            }
            if (response.status == 304 && cached_ && walk_.base() == cachedBase_) {
                cachedAge_.start();
                deliver(RepositoryResult::success());
                return;
            }
            etag_ = response.etag;
            fetchSignature();
        });
}

void IndexService::fetchSignature()
{
    fetch_ = new UrlFetch(nam_, this);
    const UrlFetch::Request req = UrlFetch::requestFor(walk_.file(QStringLiteral("index.json.sig")), settings_);
    fetch_->start(
        req, [](const UrlFetch::Response&) { return RepositoryResult::success(); },
        collect(&signature_, IndexSignature::kMaxBytes, "index.json.sig"), [this](const RepositoryResult& r, const UrlFetch::Response&) {
            fetch_->deleteLater();
            fetch_ = nullptr;
            if (!r.ok()) {
                failOver(r);
                return;
            }
            accept();
        });
}

RepositoryResult IndexService::checkSigned(const QByteArray& body, const QByteArray& signatureText,
                                           const RepositorySettings& settings, quint64 newestSerial, RepositoryIndex* out)
{
    if (IndexSignature::signers(body, signatureText, settings.publicKeys).isEmpty())
        return RepositoryResult::failure(RepositoryError::BadSignature,
                                         QStringLiteral("The repository index is not signed by a configured key; it was refused."));
    RepositoryIndex index;
    const RepositoryResult parsed = RepositoryIndex::parse(body, settings.isValidPackageName, &index);
    if (!parsed.ok())
        return parsed;
    if (index.isExpiredAt(QDateTime::currentDateTimeUtc()))
        return expired(index);
    if (index.serial() < newestSerial)
        return RepositoryResult::failure(RepositoryError::RolledBack,
                                         QStringLiteral("The repository index has serial %1, older than serial %2 accepted before; it was refused.")
                                             .arg(index.serial())
                                             .arg(newestSerial));
    *out = std::move(index);
    return RepositoryResult::success();
}

quint64 IndexService::newestSerial(const QVector<SerialStore>& stores)
{
    // The newest serial of any key: moving to a new key keeps the protection
    // against a rolled-back index.
    quint64 newest = 0;
    for (const SerialStore& store : stores)
        newest = qMax(newest, store.newest());
    return newest;
}

QVector<SerialStore> IndexService::serialStores(const QString& root, const RepositorySettings& settings)
{
    QVector<SerialStore> out;
    const PackageStore store(root);
    for (const QByteArray& key : settings.publicKeys)
        out.append(SerialStore(store.root(), PackageStore::serialFolder(key), store.serialDir(key)));
    return out;
}

void IndexService::accept()
{
    auto index = std::make_shared<RepositoryIndex>();
    quint64 newest = newestSerial(serials_);
    if (cached_ && cached_->serial() > newest)
        newest = cached_->serial();
    const RepositoryResult checked = checkSigned(body_, signature_, settings_, newest, index.get());
    if (!checked.ok()) {
        failOver(checked);
        return;
    }
    // Not being able to record the serial (full disk) weakens only the next
    // check, and that one still compares with the serial in memory.
    for (const SerialStore& store : serials_) {
        const RepositoryResult recorded = store.accept(index->serial());
        if (!recorded.ok())
            qCDebug(lcRepository) << "serial" << index->serial() << "not recorded:" << recorded.message;
    }
    cached_ = index;
    cachedEtag_ = etag_;
    cachedBase_ = walk_.base();
    walk_.succeeded();
    cachedAge_.start();
    deliver(RepositoryResult::success());
}

void IndexService::failOver(const RepositoryResult& why)
{
    walk_.fail(why);
    if (walk_.advance()) {
        fetchIndex();
        return;
    }
    deliver(walk_.outcome(why));
}

RepositoryResult IndexService::expired(const RepositoryIndex& index)
{
    return RepositoryResult::failure(RepositoryError::Expired, QStringLiteral("The repository index expired at %1; it was refused.")
                                                                   .arg(RepositoryIndex::timeText(index.expires())));
}

void IndexService::deliver(const RepositoryResult& given)
{
    // An index kept in memory (or revalidated unchanged) may have expired
    // since it was accepted.
    const RepositoryResult result = given.ok() && cached_ && cached_->isExpiredAt(QDateTime::currentDateTimeUtc()) ? expired(*cached_) : given;
    const QVector<DoneFn> waiters = std::move(waiters_);
    waiters_.clear();
    const IndexPtr index = result.ok() ? cached_ : nullptr;
    for (const DoneFn& done : waiters)
        done(result, index);
}

} // namespace ovrarepo
