// One GET of a repository file, over http(s) through the application's
// QNetworkAccessManager or from a file:// folder, streamed to callbacks.
//
// Redirects are followed up to a bound and never from https to http, each
// hop a request of its own (so that the network decorates each for its own
// origin: a token never follows a redirect to another host or port); a
// request fails when no answer comes within the connect timeout or no byte
// within the stall timeout. Bodies of error answers are not handed on (nor
// read beyond a bound). A temporary server error (HTTP 429, 500,
// 502, 503, 504) is asked again on a timer, up to maxAttempts requests, after
// the server's Retry-After or an exponential backoff with jitter, each wait
// capped (TransferPolicy). Body bytes are read no faster than the process's
// rate cap, and a transfer that gets fewer than minBytesPerSecond over a
// stall timeout (while it is not paused or held back by the cap) stalled.
// file:// answers like a server: 200, or 206 for a range, "not found" for a
// missing file. Thread contract: create, start and delete on the thread of
// the QNetworkAccessManager (the application thread); callbacks come there,
// `finished` exactly once unless abort() or deletion came first. Only the
// `finished` callback may delete or restart the object.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"
#include "RepositorySettings.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QTimer;

namespace ovrarepo {

class UrlFetch : public QObject {
    Q_OBJECT
public:
    struct Request {
        QUrl url;
        qint64 rangeFrom = 0; // > 0: ask for the bytes from this offset on
        qint64 rangeTo = -1;  // >= 0: ... up to this offset (inclusive), from rangeFrom (0 too)
        QByteArray ifNoneMatch;
        int connectTimeoutMs = 10000;
        int stallTimeoutMs = 30000;
        int maxRedirects = 5;
        int maxAttempts = 1;       // requests in all, for temporary server errors
        int retryDelayMs = 1000;   // first backoff, doubled per attempt
        int retryAfterCapMs = 5000; // the longest wait before another attempt
        qint64 maxBytesPerSecond = 0; // the process-wide cap (TransferPolicy)
        qint64 minBytesPerSecond = 0; // over each stallTimeoutMs, or the transfer stalled
        // For RangeFetcher: how often one fetch asks again after a broken
        // transfer, and the waits before it (doubled, jittered, capped).
        int transferRetries = 0;
        int transferRetryDelayMs = 1000;
        int transferRetryCapMs = 15000;
        // For RangeFetcher: the least a free connection takes over of a
        // range still open (what the other has in flight is read twice).
        qint64 takeOverMinBytes = 4 << 20;
    };
    struct Response {
        int status = 0; // 200, 206, 304
        QByteArray etag;
        qint64 contentLength = -1;
        QByteArray contentRange;
        // The failure was of the link (no connection, refused or dropped,
        // no answer, a stall), not of what the server said: worth asking again.
        bool linkFault = false;
    };
    // A request for `url` with the time limits and retries of `settings`.
    [[nodiscard]] static Request requestFor(const QUrl& url, const RepositorySettings& settings);

    // A failure stops the transfer and becomes the finished result.
    using ResponseFn = std::function<RepositoryResult(const Response&)>;
    // The body as it comes, a block at a time; the callee may keep the block
    // (a shared copy: its bytes are not copied again).
    using DataFn = std::function<RepositoryResult(const QByteArray& block)>;
    using FinishedFn = std::function<void(const RepositoryResult&, const Response&)>;

    UrlFetch(QNetworkAccessManager* nam, QObject* parent = nullptr);
    ~UrlFetch() override;

    void start(const Request& request, ResponseFn onResponse, DataFn onData, FinishedFn onFinished);
    // Stops the transfer; no callback follows.
    void abort();
    // Stops handing on body bytes until resume(); the answer waits in Qt's
    // bounded read buffer, and then in the socket (the server slows down).
    // `finished` waits for the bytes to be handed on. May be called from the
    // data callback.
    void pause();
    void resume();

    // "bytes FIRST-LAST/TOTAL"; false when malformed.
    [[nodiscard]] static bool parseContentRange(const QByteArray& value, qint64* first, qint64* last, qint64* total);
    // A Retry-After value (seconds, or an HTTP date) as ms from `nowUtc`; -1
    // when malformed. A date in the past gives 0.
    [[nodiscard]] static qint64 parseRetryAfter(const QByteArray& value, const QDateTime& nowUtc);
    // Whether an HTTP status is worth asking again after a wait.
    [[nodiscard]] static bool isTemporaryStatus(int status);

private:
    void startHttp();
    void sendRequest();
    void sendNow(const QNetworkRequest& req);
    void releaseSlot();
    void followRedirect();
    void checkRate();
    [[nodiscard]] static bool isRedirect(int status);
    void startFile();
    void fileStep();
    void onHttpMetaData();
    void onHttpReadyRead();
    void onHttpFinished();
    void onTimeout();
    bool acceptResponse();
    void onErrorStatus(int status);
    void finish(const RepositoryResult& result);
    void dropReply();
    void later(std::function<void()> fn);

    QPointer<QNetworkAccessManager> nam_;
    Request request_;
    ResponseFn onResponse_;
    DataFn onData_;
    FinishedFn onFinished_;
    Response response_;
    QNetworkReply* reply_ = nullptr;
    std::unique_ptr<QFile> file_;
    QTimer* timer_ = nullptr;
    QTimer* retryTimer_ = nullptr;
    int attempt_ = 0;
    int redirects_ = 0;
    QUrl currentUrl_; // where the request goes after the redirects so far
    QStringList certificateErrors_;
    QTimer* throttleTimer_ = nullptr; // reading waits for the rate cap
    QTimer* rateTimer_ = nullptr;     // checks the least rate every stall timeout
    bool throttled_ = false;
    bool throttledInWindow_ = false;
    qint64 windowBytes_ = 0;
    qint64 discarded_ = 0; // body bytes of an error answer read and dropped
    bool responseChecked_ = false;
    bool passBody_ = false;
    bool active_ = false;
    bool paused_ = false;
    bool finishPending_ = false; // Qt reported the end while paused
    qint64 fileLeft_ = -1;       // file://: bytes of the range still to hand on
    quint64 generation_ = 0;
    quint64 slot_ = 0; // ConnectionSlots ticket: waiting, or the reply's connection
};

} // namespace ovrarepo
