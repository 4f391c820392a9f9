// Fetches the missing parts of one archive over one or several connections
// with Range requests and hands the bytes on with their offsets.
//
// Ranges are whole chunks: the missing chunks dealt out in parts that differ
// by one chunk at most, one per connection, or more of at most 16 MiB, taken
// in order by the connections as they become free. Once none is left, a free
// connection takes over the second half of the largest range still open (at
// least takeOverMinBytes), whose connection stops where that half begins.
// The first request goes alone, and the others
// follow only once it was answered with 206, so a server that ignores Range
// (answers 200 with the whole file) is read over that one connection, the
// bytes of chunks already held skipped. An answer whose range or length is
// not the one asked for, or 416, makes one fresh start with a plain GET of
// the whole file. A server that sends more than asked is cut off. Back-
// pressure: when `deliver` returns false every connection pauses until
// resume().
//
// A transfer that breaks on the link (UrlFetch::Response::linkFault, or an
// answer that ends early) is asked again from the byte where it stopped, so
// a chunk received in part is completed, not fetched again; the other
// connections go on meanwhile. The waits double from transferRetryDelayMs
// (jittered, capped; back to the first wait once bytes came again), and
// connections that break during one wait are asked again together: one
// attempt. After transferRetries attempts the fetch fails, saying how many
// it made over how long. The least rate is judged per connection (its share,
// minBytesPerSecond / connections) and over the whole transfer: a window of
// stallTimeoutMs in which some bytes came, but fewer than minBytesPerSecond
// over all connections, ends the fetch (a drip; asking again would not
// help). Windows with a pause, a rate cap or a wait for an attempt are not
// judged; one without any byte is left to the stall timeout and the retries.
// Thread contract: application thread (the QNetworkAccessManager's).
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"
#include "UrlFetch.h"

#include <QElapsedTimer>
#include <QObject>
#include <QVector>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QNetworkAccessManager;
class QTimer;

namespace ovrarepo {

class ChunkVerifier;

class RangeFetcher : public QObject {
    Q_OBJECT
public:
    struct Handlers {
        // Bytes found at `offset`; false: pause until resume().
        std::function<bool(qint64 offset, QByteArray bytes)> deliver;
        // Every range asked for has arrived (more may be asked with refetch()).
        std::function<void()> idle;
        // A transfer failed; the fetcher has stopped.
        std::function<void(const RepositoryResult&)> failed;
    };

    RangeFetcher(QNetworkAccessManager* nam, const UrlFetch::Request& base, const ChunkVerifier& layout, int connections,
                 Handlers handlers, QObject* parent = nullptr);
    ~RangeFetcher() override;

    // `have[i]`: chunk i is held already. `continueFrom` > 0: the archive is
    // one chunk whose first bytes are held (resumed from there).
    void start(const QVector<bool>& have, qint64 continueFrom);
    // Chunk `chunk` is held now (its later bytes are skipped when they come
    // again), or must be asked for again.
    void setHave(int chunk);
    void refetch(int chunk);
    // Chunks `first` to `last` are wanted after all (held chunks thought to be
    // good that were not): asked for in ranges as at the start.
    void refetch(int first, int last);
    void resume();
    void abort();

    int connectionsUsed() const { return maxUsed_; }
    // Attempts after a broken transfer so far.
    int retries() const { return retryRounds_; }
    // The server's answers to ranges did not fit and the file was asked whole.
    bool restarted() const { return restarted_; }

private:
    struct Range {
        qint64 first = 0;
        qint64 last = -1;
        bool plain = false; // a GET without Range: the whole file, 200
    };
    struct Connection {
        UrlFetch* fetch = nullptr;
        Range range;
        qint64 next = 0;    // offset of the next byte this connection brings
        bool badRange = false; // the answer was not the range asked for
        bool cut = false;      // its end was taken over: range.last is before askedLast
        qint64 askedLast = -1; // the last byte the request asked for
    };

    void startOne(const Range& range);
    void fill();
    RepositoryResult onResponse(Connection* c, const UrlFetch::Response& r);
    RepositoryResult onData(Connection* c, QByteArray block);
    void onFinished(Connection* c, const RepositoryResult& r, const UrlFetch::Response& response);
    void pauseAll();
    void restartPlain();
    void stopAll();
    void fail(const RepositoryResult& why);
    // Puts what `c` did not bring back for the next attempt; false when no
    // attempt is left.
    [[nodiscard]] bool retryLater(const Connection& c);
    void startRateWindows();
    void retryNow();
    void checkRate();
    void finishIfIdle();
    [[nodiscard]] RepositoryResult givingUp(const RepositoryResult& why) const;
    Range chunkRange(int first, int last) const;

    QNetworkAccessManager* nam_;
    UrlFetch::Request base_;
    const ChunkVerifier& layout_;
    int maxConnections_;
    Handlers handlers_;
    QVector<bool> have_;
    std::deque<Range> todo_;
    std::vector<std::unique_ptr<Connection>> active_;
    bool rangesWork_ = false;  // the server answered a range with 206
    bool restarted_ = false;
    bool paused_ = false;
    bool stopped_ = false;
    int maxUsed_ = 0;
    std::deque<Range> retryRanges_; // broken transfers waiting for the next attempt
    QTimer* retryTimer_ = nullptr;
    int retryRounds_ = 0;
    int fruitlessRounds_ = 0;       // rounds since bytes last came: the wait's doubling
    qint64 deliveredAtRound_ = -1;
    qint64 delivered_ = 0;          // body bytes handed on, every connection together
    QElapsedTimer clock_;           // since start()
    QTimer* rateTimer_ = nullptr;
    qint64 windowBytes_ = 0;
    bool windowUnjudged_ = false;   // paused or waiting for an attempt in this window
};

} // namespace ovrarepo
