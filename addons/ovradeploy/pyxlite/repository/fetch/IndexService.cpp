#include "IndexService.h"

#include "PackageStore.h"

#include "IndexSignature.h"
#include "RepositoryLog.h"
#include "TransferPolicy.h"
#include "UrlFetch.h"

#include <QFileInfo>

#include <QTimer>

namespace ovrarepo {
namespace {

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

// An ETag a server derives from the file's time and size (nginx does) names
// two versions written within one second alike: one given for a file that
// changed less than two seconds before the answer is not relied on.
bool validatorHolds(const UrlFetch::Response& response)
{
    if (!response.lastModified.isValid())
        return true;
    const QDateTime at = response.date.isValid() ? response.date : QDateTime::currentDateTimeUtc();
    return response.lastModified.secsTo(at) >= 2;
}

} // namespace

IndexService::IndexService(QNetworkAccessManager* nam, const RepositorySettings& settings, const QString& root, QObject* parent)
    : QObject(parent), nam_(nam), settings_(settings), root_(root), mirrors_(QVector<QUrl>{settings.url} + settings.mirrors), walk_(mirrors_)
{
    serials_ = serialStores(root, settings_);
    index_.fetch = new UrlFetch(nam_, this);
    signature_.fetch = new UrlFetch(nam_, this);
    retryTimer_ = new QTimer(this);
    retryTimer_->setSingleShot(true);
    connect(retryTimer_, &QTimer::timeout, this, [this] {
        if (busy_)
            fetchPlace();
    });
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
    if (busy_)
        return; // joins the fetch under way
    if (cached_ && cachedAge_.isValid() && cachedAge_.elapsed() < qint64(settings_.indexMaxAgeSeconds) * 1000) {
        QTimer::singleShot(0, this, [this] {
            if (!busy_)
                deliver(RepositoryResult::success());
        });
        return;
    }
    busy_ = true;
    walk_ = MirrorWalk(mirrors_);
    whole_ = false;
    attempts_ = 0;
    answered_ = false;
    placeClock_.start();
    fetchPlace();
}

IndexCache IndexService::diskCache() const { return IndexCache(PackageStore(root_).indexCachePath(walk_.base())); }

bool IndexService::diskCacheUsable() const
{
    // Only in a plug-in root that is there (an index is not a reason to make
    // one), and never through a symbolic link where .ovra/ or its folder is.
    return QFileInfo(root_).isDir() && PackageStore(root_).checkOwnFolders().ok();
}

void IndexService::fetchPlace()
{
    const QUrl base = walk_.base();
    for (Part* part : {&index_, &signature_}) {
        part->held.clear();
        part->heldEtag.clear();
    }
    heldFromDisk_ = false;
    signatureAfterIndex_ = false;
    if (!whole_ && !base.isLocalFile()) {
        if (cached_ && base == cachedBase_) {
            // Checked in this process: unchanged, it is taken as it is, and
            // only a changed one needs its signature (asked once it came).
            index_.heldEtag = cachedEtag_;
            signatureAfterIndex_ = true;
        } else {
            IndexCache::Entry kept;
            if (diskCacheUsable() && diskCache().read(base, &kept)) {
                index_.held = kept.index;
                index_.heldEtag = kept.indexEtag;
                signature_.held = kept.signature;
                signature_.heldEtag = kept.signatureEtag;
                heldFromDisk_ = true;
            }
        }
    }
    startPart(&index_, QStringLiteral("index.json"), RepositoryIndex::kMaxBytes, "index.json");
    if (signatureAfterIndex_) {
        signature_.done = true;
        signature_.result = RepositoryResult::success();
        signature_.response = UrlFetch::Response();
        return;
    }
    startSignature();
}

void IndexService::startSignature()
{
    startPart(&signature_, QStringLiteral("index.json.sig"), IndexSignature::kMaxBytes, "index.json.sig");
}

void IndexService::startPart(Part* part, const QString& name, qint64 maxBytes, const char* what)
{
    part->done = false;
    part->result = RepositoryResult::success();
    part->response = UrlFetch::Response();
    part->body.clear();
    UrlFetch::Request req = UrlFetch::requestFor(walk_.file(name), settings_);
    req.ifNoneMatch = part->heldEtag;
    part->fetch->start(
        req, [](const UrlFetch::Response&) { return RepositoryResult::success(); }, collect(&part->body, maxBytes, what),
        [this, part](const RepositoryResult& r, const UrlFetch::Response& response) {
            part->result = r;
            part->response = response;
            part->done = true;
            answered_ = answered_ || response.status != 0;
            partDone();
        });
}

void IndexService::partDone()
{
    // The answer waits for both files: stopping the other request part-way
    // would leave it to reach the server after the answer (and Qt, aborting
    // a reply whose own failure is already on its way from its HTTP thread,
    // reports a second error).
    if (index_.done && signature_.done)
        placeDone();
}

void IndexService::placeDone()
{
    const Part* failed = !index_.result.ok() ? &index_ : !signature_.result.ok() ? &signature_ : nullptr;
    if (failed != nullptr) {
        const bool linkFault = (index_.result.ok() || index_.response.linkFault) && (signature_.result.ok() || signature_.response.linkFault);
        // Only a place known to be there is waited for: one that never
        // answered (offline, a wrong address) fails at once, so that an
        // installed copy is served without a wait.
        const bool known = answered_ || (cached_ && walk_.base() == cachedBase_);
        if (linkFault && known && attempts_ < walk_.retriesHere(settings_.transferRetries)) {
            ++attempts_;
            retryTimer_->start(static_cast<int>(TransferPolicy::retryWaitMs(attempts_, settings_.transferRetryDelayMs, settings_.transferRetryCapMs,
                                                                             QByteArray(), QDateTime::currentDateTimeUtc(),
                                                                             TransferPolicy::randomJitter())));
            return;
        }
        failOver(TransferPolicy::gaveUp(failed->result, attempts_ + 1, placeClock_.elapsed()));
        return;
    }
    const bool indexSame = index_.response.status == 304;
    const bool signatureSame = signature_.response.status == 304;
    if ((indexSame && index_.heldEtag.isEmpty()) || (signatureSame && signature_.heldEtag.isEmpty())) {
        failOver(RepositoryResult::failure(RepositoryError::HttpStatus,
                                           QStringLiteral("%1 answered 304 Not Modified to a request that was not conditional.")
                                               .arg(walk_.base().toString(QUrl::RemoveUserInfo))));
        return;
    }
    if (signatureAfterIndex_) {
        signatureAfterIndex_ = false;
        if (indexSame) { // as this process checked it
            cachedAge_.start();
            walk_.succeeded();
            deliver(RepositoryResult::success());
            return;
        }
        startSignature();
        return;
    }
    if (indexSame && !heldFromDisk_) { // nothing held to take: asked again whole
        whole_ = true;
        fetchPlace();
        return;
    }
    auto index = std::make_shared<RepositoryIndex>();
    quint64 newest = newestSerial(serials_);
    if (cached_ && cached_->serial() > newest)
        newest = cached_->serial();
    const QByteArray& body = indexSame ? index_.held : index_.body;
    const QByteArray& signature = signatureSame ? signature_.held : signature_.body;
    const RepositoryResult checked = checkSigned(body, signature, settings_, newest, index.get());
    if (!checked.ok() && (indexSame || signatureSame)) {
        // Kept bytes that no longer pass (a key taken out, an expiry, a newer
        // serial accepted since) are dropped, and the place asked for the files.
        qCDebug(lcRepository) << "kept index of" << walk_.base().toString(QUrl::RemoveUserInfo) << "dropped:" << checked.message;
        if (heldFromDisk_ && diskCacheUsable())
            diskCache().remove();
        whole_ = true;
        fetchPlace();
        return;
    }
    accept(checked, index);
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

void IndexService::accept(const RepositoryResult& checked, const std::shared_ptr<RepositoryIndex>& index)
{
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
    const auto etagOf = [](const Part& part) {
        if (part.response.status == 304)
            return part.heldEtag;
        return IndexCache::isKeepableEtag(part.response.etag) && validatorHolds(part.response) ? part.response.etag : QByteArray();
    };
    const bool fresh = index_.response.status != 304 || signature_.response.status != 304;
    IndexCache::Entry kept;
    kept.base = walk_.base();
    kept.index = index_.response.status == 304 ? index_.held : index_.body;
    kept.signature = signature_.response.status == 304 ? signature_.held : signature_.body;
    kept.indexEtag = etagOf(index_);
    kept.signatureEtag = etagOf(signature_);
    cached_ = index;
    cachedBase_ = kept.base;
    cachedEtag_ = kept.indexEtag;
    // Kept for the next process where a server names its versions.
    if (fresh && !kept.base.isLocalFile() && diskCacheUsable()) {
        if (kept.indexEtag.isEmpty() && kept.signatureEtag.isEmpty()) {
            diskCache().remove(); // what it kept revalidates an older version
        } else {
            const RepositoryResult prepared = PackageStore(root_).prepare();
            const RepositoryResult written = prepared.ok() ? diskCache().write(kept) : prepared;
            if (!written.ok())
                qCDebug(lcRepository) << "index not kept:" << written.message;
        }
    }
    for (Part* part : {&index_, &signature_}) {
        part->body.clear();
        part->held.clear();
    }
    walk_.succeeded();
    cachedAge_.start();
    deliver(RepositoryResult::success());
}

void IndexService::failOver(const RepositoryResult& why)
{
    walk_.fail(why);
    if (walk_.advance()) {
        whole_ = false;
        attempts_ = 0;
        answered_ = false;
        placeClock_.start();
        fetchPlace();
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
    busy_ = false;
    for (Part* part : {&index_, &signature_}) {
        part->body.clear();
        part->held.clear();
    }
    const QVector<DoneFn> waiters = std::move(waiters_);
    waiters_.clear();
    const IndexPtr index = result.ok() ? cached_ : nullptr;
    for (const DoneFn& done : waiters)
        done(result, index);
}

} // namespace ovrarepo
