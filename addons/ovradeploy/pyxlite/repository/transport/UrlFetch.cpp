/*
 * Fetches one url at a time, over http(s) or from a local file, and reports through callbacks:
 * onResponse for a 200 or 206, onData per block, onFinished at the end. An http request goes
 * through startHttp, sendRequest (which waits for a connection slot) and sendNow, then follows
 * Qt's signals. A redirect goes back to sendRequest, a temporary status to startHttp after a wait.
 * Local files take the same order of callbacks through later() and fileStep(). active_ and
 * generation_ keep queued calls of an ended transfer from acting.
 */
#include "UrlFetch.h"

#include "ConnectionSlots.h"
#include "TransferPolicy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QTimer>

namespace ovrarepo {
namespace {

constexpr qint64 kFileChunk = 1 << 20;
// The most Qt holds of a body that is not being read. Without a bound, a paused or throttled
// transfer would gather the rest of the body in memory.
constexpr qint64 kReadBuffer = 1 << 20;
constexpr qint64 kMaxDiscardedBody = 1 << 20;

RepositoryResult unreachable(const QString& why) { return RepositoryResult::failure(RepositoryError::Unreachable, why); }
RepositoryResult httpError(const QString& why) { return RepositoryResult::failure(RepositoryError::HttpStatus, why); }

} // namespace

UrlFetch::UrlFetch(QNetworkAccessManager* nam, QObject* parent) : QObject(parent), nam_(nam)
{
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &UrlFetch::onTimeout);
    throttleTimer_ = new QTimer(this);
    throttleTimer_->setSingleShot(true);
    // The wait for the rate cap is over. An end that came meanwhile is carried out now, unless the
    // reader is paused: then onHttpReadyRead reads nothing and finishPending_ stays set for
    // resume().
    connect(throttleTimer_, &QTimer::timeout, this, [this] {
        throttled_ = false;
        if (!active_ || reply_ == nullptr)
            return;
        if (finishPending_ && !paused_) {
            finishPending_ = false;
            onHttpFinished();
        } else {
            onHttpReadyRead();
        }
    });
    // The one timer that repeats: each tick closes a window of stallTimeoutMs.
    rateTimer_ = new QTimer(this);
    connect(rateTimer_, &QTimer::timeout, this, &UrlFetch::checkRate);
    retryTimer_ = new QTimer(this);
    retryTimer_->setSingleShot(true);
    connect(retryTimer_, &QTimer::timeout, this, [this] {
        if (active_)
            startHttp();
    });
}

UrlFetch::~UrlFetch() { abort(); }

bool UrlFetch::parseContentRange(const QByteArray& value, qint64* first, qint64* last, qint64* total)
{
    const QByteArray v = value.trimmed();
    if (!v.startsWith("bytes "))
        return false;
    const QByteArray range = v.mid(6).trimmed();
    const int dash = range.indexOf('-');
    const int slash = range.indexOf('/');
    if (dash <= 0 || slash <= dash + 1)
        return false;
    bool ok1 = false, ok2 = false, ok3 = false;
    *first = range.left(dash).toLongLong(&ok1);
    *last = range.mid(dash + 1, slash - dash - 1).toLongLong(&ok2);
    *total = range.mid(slash + 1).toLongLong(&ok3);
    return ok1 && ok2 && ok3 && *first >= 0 && *last >= *first && *total > *last;
}

// Copies the limits of the settings only; a byte range and ifNoneMatch are for the caller to add.
UrlFetch::Request UrlFetch::requestFor(const QUrl& url, const RepositorySettings& settings)
{
    Request req;
    req.url = url;
    req.connectTimeoutMs = settings.connectTimeoutMs;
    req.stallTimeoutMs = settings.stallTimeoutMs;
    req.maxRedirects = settings.maxRedirects;
    req.maxAttempts = settings.maxAttempts;
    req.retryDelayMs = settings.retryDelayMs;
    req.retryAfterCapMs = settings.retryAfterCapMs;
    req.maxBytesPerSecond = settings.maxBytesPerSecond;
    req.minBytesPerSecond = settings.minBytesPerSecond;
    req.transferRetries = settings.transferRetries;
    req.transferRetryDelayMs = settings.transferRetryDelayMs;
    req.transferRetryCapMs = settings.transferRetryCapMs;
    req.takeOverMinBytes = settings.takeOverMinBytes;
    return req;
}

// Milliseconds to wait, or -1 when the value is neither a number nor a date, which makes
// retryWaitMs use its own backoff. "120" gives 120000; a date already past gives 0.
qint64 UrlFetch::parseRetryAfter(const QByteArray& value, const QDateTime& nowUtc)
{
    const QByteArray v = value.trimmed();
    if (v.isEmpty())
        return -1;
    // Digits only, so a signed value such as "-5" is not taken as a number; it then fails as a
    // date too.
    bool isNumber = true;
    for (char c : v)
        isNumber = isNumber && c >= '0' && c <= '9';
    if (isNumber) {
        // Anything beyond a day is as good as "much later"; the cap applies anyway.
        const qint64 seconds = v.size() > 6 ? 86400 : qMin<qint64>(v.toLongLong(), 86400);
        return seconds * 1000;
    }
    const QDateTime at = parseHttpDate(v);
    if (!at.isValid())
        return -1;
    return qMax<qint64>(0, nowUtc.msecsTo(at));
}

// Reads this one date form; any other text gives an invalid QDateTime, which callers must check
// for.
QDateTime UrlFetch::parseHttpDate(const QByteArray& value)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    QDateTime at = QLocale::c().toDateTime(QString::fromLatin1(value.trimmed()), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    // The text was parsed as local time. This relabels the same clock reading as UTC and does not
    // convert it, so 08:49:37 stays 08:49:37.
    if (at.isValid())
        at.setTimeSpec(Qt::UTC);
    return at;
}

// The statuses onErrorStatus asks again after; any other error, such as 404, is reported at the
// first answer.
bool UrlFetch::isTemporaryStatus(int status)
{
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Replaces a transfer that is still running; its onFinished is not called.
void UrlFetch::start(const Request& request, ResponseFn onResponse, DataFn onData, FinishedFn onFinished)
{
    abort();
    request_ = request;
    onResponse_ = std::move(onResponse);
    onData_ = std::move(onData);
    onFinished_ = std::move(onFinished);
    response_ = Response();
    responseChecked_ = false;
    passBody_ = false;
    active_ = true;
    paused_ = false;
    finishPending_ = false;
    attempt_ = 0;
    // Calls queued by later() or waiting for a slot compare this number, since active_ alone would
    // be true again for the new transfer.
    ++generation_;
    if (request_.url.isLocalFile())
        startFile();
    else
        startHttp();
}

// Ends the transfer silently: no callback runs for it afterwards. Also harmless when nothing is
// running, as start() and the destructor call it regardless.
void UrlFetch::abort()
{
    active_ = false;
    timer_->stop();
    throttleTimer_->stop();
    rateTimer_->stop();
    throttled_ = false;
    retryTimer_->stop();
    dropReply();
    file_.reset();
}

// Stops the handing on of blocks, not the connection: Qt goes on filling its buffer up to
// kReadBuffer. The loop in onHttpReadyRead and fileStep() look at paused_ before each block.
void UrlFetch::pause()
{
    paused_ = true;
    throttledInWindow_ = true; // the least rate is not judged over a pause
}

void UrlFetch::resume()
{
    if (!paused_)
        return;
    paused_ = false;
    // Goes through the event loop, so resume() may be called from inside onData_ without a further
    // block being delivered within that call.
    later([this] {
        if (file_) {
            fileStep();
            return;
        }
        if (reply_ == nullptr)
            return;
        if (finishPending_) {
            finishPending_ = false;
            onHttpFinished();
        } else {
            onHttpReadyRead();
        }
    });
}

void UrlFetch::dropReply()
{
    // Comes before the null check, because a request still waiting for its connection has a slot
    // but no reply yet.
    releaseSlot();
    if (reply_ == nullptr)
        return;
    QNetworkReply* r = reply_;
    reply_ = nullptr;
    r->disconnect(this);
    // A reply that has failed already must not be aborted (Qt would report
    // its error twice); it is only deleted. A failure still queued from Qt's
    // HTTP thread (an error answer's, right after its headers) cannot be
    // seen here, and aborting then makes Qt warn "this method must only be
    // called once": whoever can wait for the end, waits (IndexService).
    if (!r->isFinished() && r->error() == QNetworkReply::NoError)
        r->abort(); // emits finished; nobody listens any more
    r->deleteLater();
}

// The one way to onFinished_. The active_ check makes it run at most once per transfer, so a late
// timer or a second error has no effect. Callers must return at once and touch no member, as the
// callback may have deleted this object.
void UrlFetch::finish(const RepositoryResult& result)
{
    if (!active_)
        return;
    active_ = false;
    timer_->stop();
    retryTimer_->stop();
    throttleTimer_->stop();
    rateTimer_->stop();
    throttled_ = false;
    dropReply();
    file_.reset();
    // The callback may delete this object: nothing is touched after it.
    FinishedFn done = std::move(onFinished_);
    // A copy on the stack, so the callback's argument outlives this object.
    const Response response = response_;
    onResponse_ = nullptr;
    onData_ = nullptr;
    if (done)
        done(result, response);
}

// Begins an attempt, the first one or one after a retry wait. attempt_ counts from 1 and is raised
// only here, so redirects do not use up attempts.
void UrlFetch::startHttp()
{
    if (!nam_) {
        finish(unreachable(QStringLiteral("No network access is available.")));
        return;
    }
    ++attempt_;
    // Every attempt starts at the url asked for.
    redirects_ = 0;
    currentUrl_ = request_.url;
    sendRequest();
}

// Asks for currentUrl_, both for a new attempt and for a redirect hop. What the previous answer
// left behind is reset first, so its status, certificate errors or discarded bytes are not counted
// against this one.
void UrlFetch::sendRequest()
{
    discarded_ = 0;
    certificateErrors_.clear();
    throttleTimer_->stop();
    rateTimer_->stop();
    throttled_ = false;
    finishPending_ = false;
    response_ = Response();
    responseChecked_ = false;
    passBody_ = false;
    QNetworkRequest req(currentUrl_);
    // Redirects are followed here, one request each, so that what a request
    // carries is decided for the origin it goes to (RepositoryNetwork).
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Sizes and hashes are of the file as stored: no transfer compression.
    req.setRawHeader("Accept-Encoding", "identity");
    // Both ends are included: 0 and 99 ask for the first 100 bytes. With no end, 100 asks for
    // "bytes=100-", and 0 sends no Range at all, so the whole file comes as a 200.
    if (request_.rangeTo >= 0)
        req.setRawHeader("Range", "bytes=" + QByteArray::number(request_.rangeFrom) + '-' + QByteArray::number(request_.rangeTo));
    else if (request_.rangeFrom > 0)
        req.setRawHeader("Range", "bytes=" + QByteArray::number(request_.rangeFrom) + '-');
    if (!request_.ifNoneMatch.isEmpty())
        req.setRawHeader("If-None-Match", request_.ifNoneMatch);
    // Qt cancels the reply when no data moves for this long; onHttpFinished sees that as
    // OperationCanceledError.
    req.setTransferTimeout(request_.stallTimeoutMs);
    // Handed to the manager only when one of its connections takes it at
    // once (ConnectionSlots): the time limits run from then on.
    timer_->stop();
    releaseSlot();
    // The slot may come after this transfer was aborted or another one started; the captured
    // number lets the callback tell.
    const quint64 generation = generation_;
    slot_ = ConnectionSlots::of(nam_)->acquire(currentUrl_, [this, req, generation] {
        if (active_ && generation == generation_ && reply_ == nullptr)
            sendNow(req);
    });
}

void UrlFetch::sendNow(const QNetworkRequest& req)
{
    if (!nam_) {
        finish(unreachable(QStringLiteral("No network access is available.")));
        return;
    }
    reply_ = nam_->get(req);
    reply_->setReadBufferSize(kReadBuffer);
    connect(reply_, &QNetworkReply::metaDataChanged, this, &UrlFetch::onHttpMetaData);
    connect(reply_, &QNetworkReply::readyRead, this, &UrlFetch::onHttpReadyRead);
    connect(reply_, &QNetworkReply::finished, this, &UrlFetch::onHttpFinished);
    // The errors are only noted, not ignored, so the handshake still fails; onHttpFinished puts
    // the texts into its message.
    connect(reply_, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) {
        for (const QSslError& e : errors)
            certificateErrors_.append(e.errorString());
    });
    // Runs until the final answer's headers are in. A redirect hop passes through here again and
    // gets the full time anew.
    timer_->start(request_.connectTimeoutMs);
}

// slot_ is cleared before the release, so a slot is given back once however often this is called.
void UrlFetch::releaseSlot()
{
    const quint64 slot = slot_;
    slot_ = 0;
    if (slot != 0 && nam_)
        ConnectionSlots::of(nam_)->release(slot);
}

// Called from both metaDataChanged and readyRead, whichever comes first; responseChecked_ makes
// the work happen once per request. False means that onResponse_ refused the answer and finish()
// has run, so the caller must not touch this object any more.
bool UrlFetch::acceptResponse()
{
    // Called once the final (non-redirect) answer's headers are in.
    if (responseChecked_)
        return true;
    const QVariant statusAttr = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttr.isValid())
        return true;
    const int status = statusAttr.toInt();
    if (isRedirect(status))
        return true; // followed once this answer is finished
    responseChecked_ = true;
    timer_->stop(); // the server answered; the stall timeout takes over
    windowBytes_ = 0;
    throttledInWindow_ = false;
    if (request_.minBytesPerSecond > 0 && request_.stallTimeoutMs > 0)
        rateTimer_->start(request_.stallTimeoutMs);
    response_.status = status;
    response_.etag = reply_->rawHeader("ETag");
    response_.contentRange = reply_->rawHeader("Content-Range");
    response_.lastModified = parseHttpDate(reply_->rawHeader("Last-Modified"));
    response_.date = parseHttpDate(reply_->rawHeader("Date"));
    bool ok = false;
    const qint64 len = reply_->rawHeader("Content-Length").toLongLong(&ok);
    // -1 stands for a length that is missing or not a number.
    response_.contentLength = ok ? len : -1;
    if (status != 200 && status != 206)
        return true; // an error or 304: no body to hand on; finished reports it
    // A server may answer a range request with 200 and the whole file; onResponse_ gets the status
    // and Content-Range and decides whether that will do.
    const RepositoryResult r = onResponse_ ? onResponse_(response_) : RepositoryResult::success();
    if (!r.ok()) {
        finish(r);
        return false;
    }
    passBody_ = true;
    return true;
}

void UrlFetch::onHttpMetaData()
{
    if (reply_ != nullptr)
        acceptResponse();
}

void UrlFetch::onHttpReadyRead()
{
    // reply_ is tested again because onResponse_ may have called abort(), after which
    // acceptResponse() still returns true.
    if (reply_ == nullptr || !acceptResponse() || reply_ == nullptr)
        return;
    // Read in blocks of at most 64 KiB, each handed on as it is.
    constexpr qint64 kBlock = 64 * 1024;
    while (reply_->isOpen() && !paused_ && !throttled_) { // an aborted reply (transfer timeout) is closed
        // The body of an error answer is read and dropped up to a bound; past
        // it, reading stops and an endless one ends in the stall timeout.
        // (Aborting before Qt has reported the status makes Qt report twice.)
        if (!passBody_ && discarded_ >= kMaxDiscardedBody)
            return;
        const qint64 available = reply_->bytesAvailable();
        if (available <= 0)
            return;
        int waitMs = 0;
        // A partial grant is read at once and the loop asks again. Only a grant of 0 stops it, and
        // for that take() sets a wait of 1 to 1000 ms. Without a cap the whole block is granted.
        const qint64 allowed = TransferPolicy::take(qMin<qint64>(available, kBlock), request_.maxBytesPerSecond, &waitMs);
        if (allowed <= 0) {
            // The rest waits in Qt's bounded buffer, then in the socket.
            throttled_ = true;
            throttledInWindow_ = true;
            throttleTimer_->start(waitMs);
            return;
        }
        const QByteArray block = reply_->read(allowed);
        const qint64 n = block.size();
        if (n <= 0)
            return;
        // Counted before the body is dropped or handed on: the least rate concerns what the server
        // sends, not what is used.
        windowBytes_ += n;
        if (!passBody_) {
            discarded_ += n;
            continue;
        }
        const RepositoryResult r = onData_ ? onData_(block) : RepositoryResult::success();
        if (!r.ok()) {
            finish(r);
            return;
        }
        // onData_ may have called abort(), which drops the reply this loop reads from.
        if (reply_ == nullptr)
            return;
    }
}

void UrlFetch::onHttpFinished()
{
    if (reply_ == nullptr)
        return;
    onHttpReadyRead(); // what is left in the buffer
    if (reply_ == nullptr)
        return;
    // Qt reports the end when the last bytes are in its buffer, which can be before they were
    // handed on. Finishing now would lose them with the reply. The rest of an error answer is not
    // waited for.
    if ((paused_ || throttled_) && passBody_ && reply_->bytesAvailable() > 0) {
        finishPending_ = true; // the rest is handed on after resume()
        return;
    }
    const QNetworkReply::NetworkError err = reply_->error();
    const QVariant statusAttr = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Messages name the url the caller asked for, even after a redirect, and leave out a user name
    // or password in it.
    const QString where = request_.url.toString(QUrl::RemoveUserInfo);
    // Tested before the error code, because Qt reports a network error for such answers too, and
    // the switch below would take them for connection faults and skip the retry.
    if (statusAttr.isValid() && statusAttr.toInt() >= 400) {
        onErrorStatus(statusAttr.toInt());
        return;
    }
    if (err == QNetworkReply::NoError && statusAttr.isValid() && isRedirect(statusAttr.toInt())) {
        followRedirect();
        return;
    }
    switch (err) {
    case QNetworkReply::NoError:
        break;
    case QNetworkReply::OperationCanceledError:
        // Qt cancels on its transfer timeout; nothing else cancels this reply.
        response_.linkFault = true;
        finish(unreachable(QStringLiteral("No data from %1 for %2 ms.").arg(where).arg(request_.stallTimeoutMs)).withDetail(FaultDetail::Stall));
        return;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        finish(httpError(QStringLiteral("%1: %2.").arg(where, reply_->errorString())));
        return;
    case QNetworkReply::SslHandshakeFailedError:
        // A refused certificate is told apart from other TLS failures by the texts collected
        // during the handshake.
        if (!certificateErrors_.isEmpty()) {
            finish(unreachable(QStringLiteral("%1: the TLS certificate of %2 was refused: %3.")
                                   .arg(where, currentUrl_.host(), certificateErrors_.join(QStringLiteral("; "))))
                       .withDetail(FaultDetail::Connect));
            return;
        }
        finish(unreachable(QStringLiteral("%1: TLS with %2 failed: %3.").arg(where, currentUrl_.host(), reply_->errorString()))
                   .withDetail(FaultDetail::Connect));
        return;
    // Like a stall, a timeout or a too slow transfer, this marks the response as a link fault; TLS
    // failures and HTTP statuses do not.
    default:
        response_.linkFault = true;
        finish(unreachable(QStringLiteral("%1: %2.").arg(where, reply_->errorString())).withDetail(FaultDetail::Connect));
        return;
    }
    // Catches an answer without a usable status and ones such as 204. A 304 ends as a success
    // without a body, and the caller tells it apart by response.status.
    if (!responseChecked_ || (response_.status != 200 && response_.status != 206 && response_.status != 304)) {
        finish(httpError(QStringLiteral("%1 gave an answer this client does not understand (HTTP %2).")
                             .arg(where)
                             .arg(response_.status))
                   .withDetail(FaultDetail::Status, response_.status));
        return;
    }
    finish(RepositoryResult::success());
}

bool UrlFetch::isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void UrlFetch::followRedirect()
{
    const QString where = request_.url.toString(QUrl::RemoveUserInfo);
    // A relative target is resolved against the url of this hop, not the first one. It must be
    // read before dropReply() lets go of the reply.
    const QUrl target = currentUrl_.resolved(reply_->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
    dropReply();
    // With maxRedirects 5, five hops are followed and the sixth is refused.
    if (redirects_ >= request_.maxRedirects) {
        finish(httpError(QStringLiteral("%1: more than %2 redirects.").arg(where).arg(request_.maxRedirects)));
        return;
    }
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || target.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        finish(httpError(QStringLiteral("%1 redirects to a URL this client does not follow.").arg(where)));
        return;
    }
    // Compared with the current hop, so a chain from http to https and back to http is refused as
    // well.
    if (currentUrl_.scheme() == QLatin1String("https") && scheme == QLatin1String("http")) {
        finish(httpError(QStringLiteral("%1 redirects from https to http, which this client does not follow.").arg(where)));
        return;
    }
    ++redirects_;
    currentUrl_ = target;
    sendRequest();
}

// Either waits and asks again or reports the status. What is needed from the reply is read first,
// since dropReply() also frees the connection slot for others during the wait.
void UrlFetch::onErrorStatus(int status)
{
    const QString where = request_.url.toString(QUrl::RemoveUserInfo);
    const QString reason = reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    const QByteArray retryAfter = reply_->rawHeader("Retry-After");
    timer_->stop();
    dropReply();
    // With maxAttempts 3 there is a wait after the first and second attempt, and the third failure
    // is reported. With a retryDelayMs of 1000 and no Retry-After, the second wait is 2000 ms
    // spread to between 1000 and 3000, then held to retryAfterCapMs.
    if (isTemporaryStatus(status) && attempt_ < request_.maxAttempts) {
        retryTimer_->start(static_cast<int>(TransferPolicy::retryWaitMs(attempt_, request_.retryDelayMs, request_.retryAfterCapMs, retryAfter,
                                                                        QDateTime::currentDateTimeUtc(), TransferPolicy::randomJitter())));
        return;
    }
    QString text = QStringLiteral("%1 answered HTTP %2 %3").arg(where).arg(status).arg(reason).trimmed();
    if (attempt_ > 1)
        text += QStringLiteral(" (%1 attempts)").arg(attempt_);
    finish(httpError(text + '.').withDetail(FaultDetail::Status, status));
}

// Judges one window of stallTimeoutMs. With a window of 30000 ms and a least rate of 1000 bytes/s,
// anything under 30000 bytes ends the transfer. It catches a server that trickles just enough to
// keep the stall timeout from firing.
void UrlFetch::checkRate()
{
    // A window in which the reader paused or the cap held reading back says
    // nothing about the server.
    const bool judged = active_ && reply_ != nullptr && !paused_ && !throttledInWindow_ && !finishPending_;
    if (judged && TransferPolicy::tooSlow(windowBytes_, request_.stallTimeoutMs, request_.minBytesPerSecond)) {
        response_.linkFault = true;
        finish(unreachable(QStringLiteral("%1 sent %2 bytes in %3 ms, slower than the least rate of %4 bytes/s.")
                               .arg(request_.url.toString(QUrl::RemoveUserInfo))
                               .arg(windowBytes_)
                               .arg(request_.stallTimeoutMs)
                               .arg(request_.minBytesPerSecond))
                   .withDetail(FaultDetail::TooSlow));
        return;
    }
    windowBytes_ = 0;
    // A pause or throttle still in force reaches into the next window, so that one is not judged
    // either.
    throttledInWindow_ = throttled_ || paused_;
}

// No final headers came in time. This ends the transfer without another attempt; only temporary
// statuses are retried here.
void UrlFetch::onTimeout()
{
    if (!active_)
        return;
    response_.linkFault = true;
    finish(unreachable(QStringLiteral("%1 did not answer within %2 ms.")
                           .arg(request_.url.toString(QUrl::RemoveUserInfo))
                           .arg(request_.connectTimeoutMs))
               .withDetail(FaultDetail::Connect));
}

// Answers for a local file as a server would: 200 for the whole file, 206 with a Content-Range for
// a part. A missing folder is Unreachable, while a missing file in an existing folder is an
// HttpStatus failure, so callers can tell the two apart.
void UrlFetch::startFile()
{
    const QString path = request_.url.toLocalFile();
    const QFileInfo fi(path);
    if (!fi.dir().exists()) {
        // Deferred like a network answer, so that callers see one order.
        later([this, path] {
            finish(unreachable(QStringLiteral("The repository folder %1 does not exist.").arg(QFileInfo(path).absolutePath())));
        });
        return;
    }
    file_ = std::make_unique<QFile>(path);
    if (!fi.isFile() || !file_->open(QIODevice::ReadOnly)) {
        later([this, path] { finish(httpError(QStringLiteral("%1 was not found.").arg(path))); });
        return;
    }
    const qint64 size = file_->size();
    // -1 means read to the end of the file; otherwise the bytes of the range still to be handed
    // on.
    fileLeft_ = -1;
    if (request_.rangeFrom > 0 || request_.rangeTo >= 0) {
        // Nothing is left to send from that offset; this also refuses any range of an empty file.
        if (request_.rangeFrom >= size) {
            later([this, path] { finish(httpError(QStringLiteral("%1 is shorter than the part already downloaded.").arg(path))); });
            return;
        }
        // An end past the file is cut to its last byte. For 1000 bytes from 600 with no end, last
        // is 999, the range "bytes 600-999/1000" and the length 400.
        const qint64 last = request_.rangeTo >= 0 ? qMin(request_.rangeTo, size - 1) : size - 1;
        file_->seek(request_.rangeFrom);
        response_.status = 206;
        response_.contentRange = "bytes " + QByteArray::number(request_.rangeFrom) + '-' + QByteArray::number(last) + '/'
            + QByteArray::number(size);
        response_.contentLength = last + 1 - request_.rangeFrom;
        fileLeft_ = response_.contentLength;
    } else {
        response_.status = 200;
        response_.contentLength = size;
    }
    later([this] {
        responseChecked_ = true;
        const RepositoryResult r = onResponse_ ? onResponse_(response_) : RepositoryResult::success();
        if (!r.ok()) {
            finish(r);
            return;
        }
        fileStep();
    });
}

void UrlFetch::later(std::function<void()> fn)
{
    // Runs on the next event loop turn unless the transfer was stopped or
    // started anew meanwhile.
    const quint64 generation = generation_;
    // With this object as the context, Qt drops the call when the object is deleted first.
    QTimer::singleShot(0, this, [this, generation, fn = std::move(fn)] {
        if (active_ && generation == generation_)
            fn();
    });
}

// Hands on one chunk and queues the next. Neither the rate cap nor the time limits apply to local
// files.
void UrlFetch::fileStep()
{
    // onResponse_ may have called abort(), which leaves no file, or pause(), after which resume()
    // calls this again.
    if (!file_ || paused_)
        return;
    QByteArray buf(static_cast<int>(kFileChunk), Qt::Uninitialized);
    const qint64 want = fileLeft_ >= 0 ? qMin<qint64>(fileLeft_, buf.size()) : buf.size();
    // A range that is used up asks for nothing and so ends like the end of the file, without
    // reading past its last byte.
    const qint64 n = want > 0 ? file_->read(buf.data(), want) : 0;
    if (n < 0) {
        finish(unreachable(QStringLiteral("Reading %1 failed: %2.").arg(file_->fileName(), file_->errorString())));
        return;
    }
    if (n == 0) {
        finish(RepositoryResult::success());
        return;
    }
    if (fileLeft_ >= 0)
        fileLeft_ -= n;
    buf.resize(static_cast<int>(n));
    const RepositoryResult r = onData_ ? onData_(buf) : RepositoryResult::success();
    if (!r.ok()) {
        finish(r);
        return;
    }
    // One chunk per event loop turn keeps the application responsive.
    if (!paused_)
        later([this] { fileStep(); });
}

} // namespace ovrarepo
