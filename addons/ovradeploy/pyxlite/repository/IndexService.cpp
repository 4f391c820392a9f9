/*
 * Fetches the repository's index and its detached signature, checks the pair and hands the
 * resulting index to everyone who asked. get() queues the caller, then joins a running fetch,
 * answers from a fresh cached index or starts a download. A download runs fetchIndex(),
 * fetchSignature() and accept() in turn, and each outcome ends in deliver(), which empties the
 * queue. A non-null fetch_ marks a download in progress, so at most one runs at a time.
 */
#include "IndexService.h"

#include "Ed25519.h"
#include "RepositoryLog.h"
#include "UrlFetch.h"

#include <QTimer>

namespace ovrarepo {
namespace {

constexpr qint64 kMaxIndexBytes = 16 << 20;
constexpr qint64 kMaxSignatureBytes = 1024;

UrlFetch::DataFn collect(QByteArray* into, qint64 max, const char* what)
{
    return [into, max, what](const char* data, qint64 size) {
        // Checked before appending, so the buffer never grows past the limit; a body of exactly
        // `max` bytes still passes.
        if (into->size() + size > max)
            return RepositoryResult::failure(RepositoryError::MalformedIndex,
                                             QStringLiteral("The repository's %1 is larger than %2 bytes.").arg(QLatin1String(what)).arg(max));
        into->append(data, static_cast<int>(size));
        return RepositoryResult::success();
    };
}

} // namespace

IndexService::IndexService(QNetworkAccessManager* nam, const RepositorySettings& settings, const QString& root, QObject* parent)
    : QObject(parent), nam_(nam), settings_(settings), serials_(root, settings.publicKey)
{
    base_ = settings_.url;
    // Without the final slash, resolving a relative name replaces the last path segment: "/repo"
    // with "index.json" would give "/index.json" instead of "/repo/index.json".
    if (!base_.path().endsWith('/'))
        base_.setPath(base_.path() + '/');
}

IndexService::~IndexService() = default;

QUrl IndexService::archiveUrl(const QString& file) const { return base_.resolved(QUrl(file)); }

void IndexService::get(DoneFn done)
{
    waiters_.append(std::move(done));
    if (fetch_ != nullptr)
        return; // joins the fetch under way
    if (cached_ && cachedAge_.isValid() && cachedAge_.elapsed() < qint64(settings_.indexMaxAgeSeconds) * 1000) {
        // Answered from the event loop, so `done` never runs inside get(). If the cache expired
        // meanwhile and another get() began a fetch, that fetch answers this waiter as well.
        QTimer::singleShot(0, this, [this] {
            if (fetch_ == nullptr)
                deliver(RepositoryResult::success());
        });
        return;
    }
    fetchIndex();
}

void IndexService::fetchIndex()
{
    body_.clear();
    etag_.clear();
    signature_.clear();
    fetch_ = new UrlFetch(nam_, this);
    UrlFetch::Request req = UrlFetch::requestFor(base_.resolved(QUrl(QStringLiteral("index.json"))), settings_);
    // The ETag goes out only while its index is held, so a 304 has something to refer to.
    if (cached_)
        req.ifNoneMatch = cachedEtag_;
    fetch_->start(
        req, [](const UrlFetch::Response&) { return RepositoryResult::success(); }, collect(&body_, kMaxIndexBytes, "index.json"),
        [this](const RepositoryResult& r, const UrlFetch::Response& response) {
            // This callback belongs to the fetch, hence the delayed deletion. fetch_ is cleared
            // before deliver() so that a waiter calling get() again does not join a finished
            // fetch.
            fetch_->deleteLater();
            fetch_ = nullptr;
            if (!r.ok()) {
                deliver(r);
                return;
            }
            // Unchanged since the last accepted index: its age restarts and the signature is not
            // fetched again.
            if (response.status == 304 && cached_) {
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
    const UrlFetch::Request req = UrlFetch::requestFor(base_.resolved(QUrl(QStringLiteral("index.json.sig"))), settings_);
    fetch_->start(
        req, [](const UrlFetch::Response&) { return RepositoryResult::success(); },
        collect(&signature_, kMaxSignatureBytes, "index.json.sig"), [this](const RepositoryResult& r, const UrlFetch::Response&) {
            fetch_->deleteLater();
            fetch_ = nullptr;
            if (!r.ok()) {
                deliver(r);
                return;
            }
            accept();
        });
}

RepositoryResult IndexService::checkSigned(const QByteArray& body, const QByteArray& signatureText,
                                           const RepositorySettings& settings, quint64 newestSerial, RepositoryIndex* out)
{
    const QByteArray sig = Ed25519::decodeBase64(signatureText, Ed25519::kSignatureSize);
    // The signature covers the raw bytes and is verified before parsing, so the parser sees only
    // signed input.
    if (sig.isEmpty() || !Ed25519::verify(settings.publicKey, body, sig))
        return RepositoryResult::failure(RepositoryError::BadSignature,
                                         QStringLiteral("The repository index is not signed by the configured key; it was refused."));
    RepositoryIndex index;
    const RepositoryResult parsed = RepositoryIndex::parse(body, settings.isValidPackageName, &index);
    if (!parsed.ok())
        return parsed;
    // An equal serial passes: with 7 accepted before, 7 is taken again and 6 is refused.
    if (index.serial() < newestSerial)
        return RepositoryResult::failure(RepositoryError::RolledBack,
                                         QStringLiteral("The repository index has serial %1, older than serial %2 accepted before; it was refused.")
                                             .arg(index.serial())
                                             .arg(newestSerial));
    *out = std::move(index);
    return RepositoryResult::success();
}

void IndexService::accept()
{
    quint64 newest = serials_.newest();
    if (cached_ && cached_->serial() > newest)
        newest = cached_->serial();
    auto index = std::make_shared<RepositoryIndex>();
    const RepositoryResult checked = checkSigned(body_, signature_, settings_, newest, index.get());
    if (!checked.ok()) {
        deliver(checked);
        return;
    }
    // Not being able to record the serial (full disk) weakens only the next
    // check, and that one still compares with the serial in memory.
    const RepositoryResult recorded = serials_.accept(index->serial());
    if (!recorded.ok())
        qCDebug(lcRepository) << "serial" << index->serial() << "not recorded:" << recorded.message;
    cached_ = index;
    // Replaced only together with an accepted index; a refused body's ETag is never sent, so it
    // cannot lead to a 304.
    cachedEtag_ = etag_;
    cachedAge_.start();
    deliver(RepositoryResult::success());
}

void IndexService::deliver(const RepositoryResult& result)
{
    // The list is taken out first because a callback may call get(), which appends to waiters_.
    // After a failure the waiters get null, though the cached index is kept.
    const QVector<DoneFn> waiters = std::move(waiters_);
    waiters_.clear();
    const IndexPtr index = result.ok() ? cached_ : nullptr;
    for (const DoneFn& done : waiters)
        done(result, index);
}

} // namespace ovrarepo
