#include "RangeFetcher.h"

#include "ChunkVerifier.h"
#include "TransferPolicy.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>

namespace ovrarepo {
namespace {

// The longest range one request asks for when several connections are used:
// long enough that a request's round trip is small beside its transfer on a
// real link, short enough that the connections stay close together.
constexpr qint64 kMaxRangeBytes = 16 << 20;

} // namespace

RangeFetcher::RangeFetcher(QNetworkAccessManager* nam, const UrlFetch::Request& base, const ChunkVerifier& layout, int connections,
                           Handlers handlers, QObject* parent)
    : QObject(parent), nam_(nam), base_(base), layout_(layout), maxConnections_(qMax(1, connections)), handlers_(std::move(handlers))
{
    retryTimer_ = new QTimer(this);
    retryTimer_->setSingleShot(true);
    connect(retryTimer_, &QTimer::timeout, this, &RangeFetcher::retryNow);
    rateTimer_ = new QTimer(this);
    connect(rateTimer_, &QTimer::timeout, this, &RangeFetcher::checkRate);
}

RangeFetcher::~RangeFetcher() { stopAll(); }

RangeFetcher::Range RangeFetcher::chunkRange(int first, int last) const
{
    Range r;
    r.first = layout_.offsetOf(first);
    r.last = layout_.offsetOf(last) + layout_.lengthOf(last) - 1;
    return r;
}

void RangeFetcher::start(const QVector<bool>& have, qint64 continueFrom)
{
    have_ = have;
    todo_.clear();
    clock_.start();
    startRateWindows();
    const int count = layout_.count();
    if (continueFrom > 0 && count == 1) {
        todo_.push_back({continueFrom, layout_.size() - 1, false});
    } else {
        qint64 missing = 0;
        for (int c = 0; c < count; ++c)
            missing += have_[c] ? 0 : layout_.lengthOf(c);
        if (missing == layout_.size() && maxConnections_ == 1) {
            Range whole;
            whole.first = 0;
            whole.last = layout_.size() - 1;
            whole.plain = true;
            todo_.push_back(whole);
        } else {
            // The missing chunks dealt out in parts that differ by one chunk
            // at most (rounding each part up would leave the last connection
            // a scrap: 4, 4, 4, 1 for 13 chunks and 4 connections), one per
            // connection, or more when those would be longer than
            // kMaxRangeBytes: the connections take the parts in order, so
            // that all of them work near the beginning of what is missing and
            // the verified prefix, which the unpacker follows, grows all the
            // time (with a few long parallel ranges it would grow only as
            // fast as the first). A run of held chunks ends a part early.
            int missingChunks = 0;
            for (int c = 0; c < count; ++c)
                missingChunks += have_[c] ? 0 : 1;
            const qint64 maxPartChunks = qMax<qint64>(1, kMaxRangeBytes / layout_.chunkSize());
            const int parts = static_cast<int>(qMax<qint64>(qMin(maxConnections_, missingChunks),
                                                            (missingChunks + maxPartChunks - 1) / maxPartChunks));
            int k = 0; // missing chunks dealt so far; chunk k goes to part k * parts / missingChunks
            for (int c = 0; c < count;) {
                if (have_[c]) {
                    ++c;
                    continue;
                }
                const qint64 part = qint64(k) * parts / missingChunks;
                int end = c;
                ++k;
                while (end + 1 < count && !have_[end + 1] && qint64(k) * parts / missingChunks == part) {
                    ++end;
                    ++k;
                }
                todo_.push_back(chunkRange(c, end));
                c = end + 1;
            }
        }
    }
    fill();
    finishIfIdle();
}

void RangeFetcher::startRateWindows()
{
    windowBytes_ = 0;
    windowUnjudged_ = false;
    // A rate cap shared with every transfer of the process says nothing
    // about this server.
    if (base_.minBytesPerSecond > 0 && base_.stallTimeoutMs > 0 && base_.maxBytesPerSecond == 0)
        rateTimer_->start(base_.stallTimeoutMs);
}

void RangeFetcher::finishIfIdle()
{
    if (active_.empty() && todo_.empty() && retryRanges_.empty() && !stopped_) {
        rateTimer_->stop();
        if (handlers_.idle)
            handlers_.idle();
    }
}

void RangeFetcher::setHave(int chunk)
{
    if (chunk >= 0 && chunk < have_.size())
        have_[chunk] = true;
}

void RangeFetcher::refetch(int chunk)
{
    if (stopped_ || chunk < 0 || chunk >= have_.size())
        return;
    have_[chunk] = false;
    todo_.push_front(chunkRange(chunk, chunk));
    fill();
}

void RangeFetcher::refetch(int first, int last)
{
    if (stopped_ || first < 0 || last >= have_.size() || last < first)
        return;
    const int perRange = static_cast<int>(qBound<qint64>(1, kMaxRangeBytes / layout_.chunkSize(), last - first + 1));
    for (int c = first; c <= last; c += perRange) {
        const int end = qMin(last, c + perRange - 1);
        for (int k = c; k <= end; ++k)
            have_[k] = false;
        todo_.push_back(chunkRange(c, end));
    }
    fill();
}

void RangeFetcher::fill()
{
    // One connection until the server has shown that it answers ranges.
    const int limit = rangesWork_ ? maxConnections_ : 1;
    while (!stopped_ && !todo_.empty() && static_cast<int>(active_.size()) < limit) {
        const Range r = todo_.front();
        todo_.pop_front();
        startOne(r);
    }
    // Nothing left to hand out: a free connection takes over the second
    // half of the largest range still open, so that a slow connection does
    // not hold up the end while the others idle.
    while (!stopped_ && rangesWork_ && todo_.empty() && retryRanges_.empty() && static_cast<int>(active_.size()) < limit) {
        Connection* largest = nullptr;
        int largestFree = 0;
        for (auto& c : active_) {
            if (c->fetch == nullptr || c->range.plain || c->next > c->range.last)
                continue;
            // Whole chunks after the one under way.
            const int free = layout_.chunkAt(c->range.last) - layout_.chunkAt(c->next);
            if (free > largestFree) {
                largest = c.get();
                largestFree = free;
            }
        }
        if (largest == nullptr || largestFree < 2)
            return;
        const int lastChunk = layout_.chunkAt(largest->range.last);
        const int firstTaken = lastChunk - largestFree / 2 + 1;
        if (largest->range.last + 1 - layout_.offsetOf(firstTaken) < base_.takeOverMinBytes)
            return;
        largest->range.last = layout_.offsetOf(firstTaken) - 1;
        largest->cut = true;
        startOne(chunkRange(firstTaken, lastChunk));
    }
}

void RangeFetcher::startOne(const Range& range)
{
    auto owned = std::make_unique<Connection>();
    Connection* c = owned.get();
    c->range = range;
    c->askedLast = range.last;
    c->next = range.first;
    c->fetch = new UrlFetch(nam_, this);
    active_.push_back(std::move(owned));
    maxUsed_ = qMax(maxUsed_, static_cast<int>(active_.size()));
    UrlFetch::Request req = base_;
    req.rangeFrom = range.plain ? 0 : range.first;
    req.rangeTo = range.plain ? -1 : range.last;
    // Each connection keeps its share of the least rate; the whole transfer
    // is judged against all of it (checkRate).
    req.minBytesPerSecond = (base_.minBytesPerSecond + maxConnections_ - 1) / maxConnections_;
    c->fetch->start(
        req, [this, c](const UrlFetch::Response& r) { return onResponse(c, r); },
        [this, c](const QByteArray& block) { return onData(c, block); },
        [this, c](const RepositoryResult& r, const UrlFetch::Response& response) { onFinished(c, r, response); });
    if (paused_)
        c->fetch->pause();
}

RepositoryResult RangeFetcher::onResponse(Connection* c, const UrlFetch::Response& r)
{
    const qint64 size = layout_.size();
    if (r.status == 206 && !c->range.plain) {
        qint64 first = 0, last = 0, total = 0;
        // What was asked: a range taken over meanwhile is cut short here only.
        const qint64 length = c->askedLast - c->range.first + 1;
        if (!UrlFetch::parseContentRange(r.contentRange, &first, &last, &total) || first != c->range.first || last != c->askedLast
            || total != size || (r.contentLength >= 0 && r.contentLength != length)) {
            c->badRange = true;
            return RepositoryResult::failure(RepositoryError::HttpStatus, QStringLiteral("The server answered a range request with a wrong range."));
        }
        if (!rangesWork_) {
            rangesWork_ = true;
            QMetaObject::invokeMethod(this, [this] { fill(); }, Qt::QueuedConnection);
        }
        return RepositoryResult::success();
    }
    if (r.status != 200)
        return RepositoryResult::failure(RepositoryError::HttpStatus, QStringLiteral("Unexpected HTTP %1 for the archive.").arg(r.status));
    if (r.contentLength >= 0 && r.contentLength != size)
        return RepositoryResult::failure(RepositoryError::SizeMismatch,
                                         QStringLiteral("The server sends the archive as %1 bytes, the index says %2.").arg(r.contentLength).arg(size));
    // The whole file (the server ignores Range, or none was asked): this
    // connection brings everything; the bytes of chunks held are skipped.
    c->range = {0, size - 1, true};
    c->next = 0;
    rangesWork_ = false;
    todo_.clear();
    retryRanges_.clear();
    retryTimer_->stop();
    for (auto& other : active_) {
        if (other.get() != c && other->fetch != nullptr) {
            other->fetch->abort();
            other->fetch->deleteLater();
            other->fetch = nullptr;
        }
    }
    active_.erase(std::remove_if(active_.begin(), active_.end(), [c](const std::unique_ptr<Connection>& x) { return x.get() != c; }),
                  active_.end());
    return RepositoryResult::success();
}

RepositoryResult RangeFetcher::onData(Connection* c, QByteArray block)
{
    qint64 size = block.size();
    if (size == 0)
        return RepositoryResult::success();
    const bool cutHere = c->cut && size >= c->range.last + 1 - c->next;
    if (cutHere) {
        // The rest of what this request asked for was taken over: what
        // belongs to this range is handed on, and the request ends here.
        size = c->range.last + 1 - c->next;
        block = block.left(static_cast<int>(size));
        if (size == 0)
            return RepositoryResult::failure(RepositoryError::Cancelled, QStringLiteral("The range was taken over."));
    }
    if (size > c->range.last + 1 - c->next)
        return RepositoryResult::failure(RepositoryError::SizeMismatch,
                                         QStringLiteral("The archive is larger than the %1 bytes the index says, or the server sent more than asked.")
                                             .arg(layout_.size()));
    // Handed on whole when every chunk it touches is still wanted (the
    // receiver cuts it at chunk ends itself); else only the wanted parts.
    const int first = layout_.chunkAt(c->next), last = layout_.chunkAt(c->next + size - 1);
    bool wanted = true;
    for (int chunk = first; chunk <= last; ++chunk)
        wanted = wanted && !have_[chunk];
    delivered_ += size;
    windowBytes_ += size;
    bool more = true;
    if (wanted && handlers_.deliver) {
        more = handlers_.deliver(c->next, block);
        c->next += size;
    } else {
        for (qint64 done = 0; done < size;) {
            const int chunk = layout_.chunkAt(c->next);
            const qint64 n = qMin(size - done, layout_.offsetOf(chunk) + layout_.lengthOf(chunk) - c->next);
            if (!have_[chunk] && handlers_.deliver)
                more = handlers_.deliver(c->next, block.mid(static_cast<int>(done), static_cast<int>(n))) && more;
            c->next += n;
            done += n;
        }
    }
    if (!more)
        pauseAll();
    if (cutHere)
        return RepositoryResult::failure(RepositoryError::Cancelled, QStringLiteral("The range was taken over."));
    return RepositoryResult::success();
}

void RangeFetcher::pauseAll()
{
    paused_ = true;
    windowUnjudged_ = true;
    for (auto& c : active_) {
        if (c->fetch != nullptr)
            c->fetch->pause();
    }
}

void RangeFetcher::resume()
{
    if (!paused_)
        return;
    paused_ = false;
    for (auto& c : active_) {
        if (c->fetch != nullptr)
            c->fetch->resume();
    }
}

void RangeFetcher::onFinished(Connection* c, const RepositoryResult& r, const UrlFetch::Response& response)
{
    auto it = std::find_if(active_.begin(), active_.end(), [c](const std::unique_ptr<Connection>& x) { return x.get() == c; });
    if (it == active_.end())
        return;
    std::unique_ptr<Connection> done = std::move(*it);
    active_.erase(it);
    if (done->fetch != nullptr)
        done->fetch->deleteLater();
    done->fetch = nullptr;
    if (!r.ok() && done->cut && done->next == done->range.last + 1) {
        // Ended by onData at the point another connection took over.
        fill();
        finishIfIdle();
        return;
    }
    if (!r.ok()) {
        if (done->badRange || (response.status == 416 && !done->range.plain))
            restartPlain();
        else if (!response.linkFault || !retryLater(*done))
            fail(givingUp(r));
        return;
    }
    if (done->next != done->range.last + 1) {
        const RepositoryResult why = RepositoryResult::failure(RepositoryError::Unreachable, QStringLiteral("The transfer ended after %1 of the bytes %2 to %3.")
                                                                                               .arg(done->next - done->range.first)
                                                                                               .arg(done->range.first)
                                                                                               .arg(done->range.last));
        if (!retryLater(*done))
            fail(givingUp(why));
        return;
    }
    fill();
    finishIfIdle();
}

bool RangeFetcher::retryLater(const Connection& c)
{
    if (stopped_)
        return true;
    Range rest = c.range;
    if (c.next > rest.last) { // everything came; only the ending failed
        fill();
        finishIfIdle();
        return true;
    }
    // From the byte where it stopped: the chunk under way is completed.
    if (c.next > rest.first || (rest.plain && c.next > 0)) {
        rest.first = c.next;
        rest.plain = false;
    }
    if (!retryTimer_->isActive()) {
        if (retryRounds_ >= base_.transferRetries)
            return false;
        ++retryRounds_;
        // The waits grow while nothing comes, and start small again after bytes did.
        fruitlessRounds_ = delivered_ == deliveredAtRound_ ? fruitlessRounds_ + 1 : 1;
        deliveredAtRound_ = delivered_;
        const qint64 wait = TransferPolicy::retryWaitMs(fruitlessRounds_, base_.transferRetryDelayMs, base_.transferRetryCapMs, QByteArray(),
                                                        QDateTime::currentDateTimeUtc(), TransferPolicy::randomJitter());
        retryTimer_->start(static_cast<int>(wait));
        windowUnjudged_ = true;
    }
    // A connection that breaks while the others wait goes with them.
    retryRanges_.push_back(rest);
    return true;
}

void RangeFetcher::retryNow()
{
    if (stopped_)
        return;
    while (!retryRanges_.empty()) {
        todo_.push_front(retryRanges_.back());
        retryRanges_.pop_back();
    }
    fill();
    finishIfIdle();
}

RepositoryResult RangeFetcher::givingUp(const RepositoryResult& why) const
{
    if (retryRounds_ == 0)
        return why;
    RepositoryResult out = why;
    out.message = QStringLiteral("%1 (gave up after %2 attempts over %3 s)")
                      .arg(why.message)
                      .arg(retryRounds_ + 1)
                      .arg(double(clock_.elapsed()) / 1000.0, 0, 'f', 1);
    return out;
}

void RangeFetcher::checkRate()
{
    const bool judged = !stopped_ && !windowUnjudged_ && !paused_ && !active_.empty() && !retryTimer_->isActive();
    if (judged && windowBytes_ > 0 && TransferPolicy::tooSlow(windowBytes_, base_.stallTimeoutMs, base_.minBytesPerSecond)) {
        fail(givingUp(RepositoryResult::failure(
            RepositoryError::Unreachable, QStringLiteral("%1 sent %2 bytes in %3 ms over %4 connections, slower than the least rate of %5 bytes/s.")
                                              .arg(base_.url.toString(QUrl::RemoveUserInfo))
                                              .arg(windowBytes_)
                                              .arg(base_.stallTimeoutMs)
                                              .arg(active_.size())
                                              .arg(base_.minBytesPerSecond))
                              .withDetail(FaultDetail::TooSlow)));
        return;
    }
    windowBytes_ = 0;
    windowUnjudged_ = paused_ || retryTimer_->isActive() || active_.empty();
}

void RangeFetcher::restartPlain()
{
    if (restarted_) {
        fail(RepositoryResult::failure(RepositoryError::HttpStatus, QStringLiteral("The server cannot resume the download.")));
        return;
    }
    restarted_ = true;
    stopAll();
    stopped_ = false;
    rangesWork_ = false;
    todo_.clear();
    todo_.push_back({0, layout_.size() - 1, true});
    startRateWindows();
    fill();
}

void RangeFetcher::stopAll()
{
    for (auto& c : active_) {
        if (c->fetch != nullptr) {
            c->fetch->abort();
            c->fetch->deleteLater();
            c->fetch = nullptr;
        }
    }
    active_.clear();
    todo_.clear();
    retryRanges_.clear();
    retryTimer_->stop();
    rateTimer_->stop();
    stopped_ = true;
}

void RangeFetcher::abort() { stopAll(); }

void RangeFetcher::fail(const RepositoryResult& why)
{
    stopAll();
    if (handlers_.failed)
        handlers_.failed(why);
}

} // namespace ovrarepo
