// Fetches the missing parts of one archive over one or several connections
// with Range requests and hands the bytes on with their offsets.
//
// Ranges are whole chunks (runs of missing chunks cut into parts of about
// 1/connections of what is missing, at most 16 MiB, taken in order by the
// connections as they become free); the first request goes alone, and the others
// follow only once it was answered with 206, so a server that ignores Range
// (answers 200 with the whole file) is read over that one connection, the
// bytes of chunks already held skipped. An answer whose range or length is
// not the one asked for, or 416, makes one fresh start with a plain GET of
// the whole file. A server that sends more than asked is cut off. Back-
// pressure: when `deliver` returns false every connection pauses until
// resume(). Thread contract: application thread (the QNetworkAccessManager's).
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"
#include "UrlFetch.h"

#include <QObject>
#include <QVector>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QNetworkAccessManager;

namespace ovrarepo {

class ChunkVerifier;

class OVRAREPO_API RangeFetcher : public QObject {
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
    void resume();
    void abort();

    int connectionsUsed() const { return maxUsed_; }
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
    };

    void startOne(const Range& range);
    void fill();
    RepositoryResult onResponse(Connection* c, const UrlFetch::Response& r);
    RepositoryResult onData(Connection* c, const QByteArray& block);
    void onFinished(Connection* c, const RepositoryResult& r, const UrlFetch::Response& response);
    void pauseAll();
    void restartPlain();
    void stopAll();
    void fail(const RepositoryResult& why);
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
};

} // namespace ovrarepo
