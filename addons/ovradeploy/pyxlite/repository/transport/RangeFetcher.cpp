#include "RangeFetcher.h"

#include "ChunkVerifier.h"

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
            // Runs of missing chunks, cut into parts of about missing /
            // connections, but no longer than kMaxRangeBytes: the connections
            // take the parts in order, so that all of them work near the
            // beginning of what is missing and the verified prefix, which
            // the unpacker follows, grows all the time (with a few long
            // parallel ranges it would grow only as fast as the first).
            const qint64 share = qMin(missing / maxConnections_, kMaxRangeBytes);
            const qint64 part = qMax<qint64>(1, (share + layout_.chunkSize() - 1) / layout_.chunkSize());
            for (int c = 0; c < count;) {
                if (have_[c]) {
                    ++c;
                    continue;
                }
                int end = c;
                while (end + 1 < count && !have_[end + 1] && end + 1 - c < part)
                    ++end;
                todo_.push_back(chunkRange(c, end));
                c = end + 1;
            }
        }
    }
    fill();
    if (active_.empty() && todo_.empty() && handlers_.idle)
        handlers_.idle();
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

void RangeFetcher::fill()
{
    // One connection until the server has shown that it answers ranges.
    const int limit = rangesWork_ ? maxConnections_ : 1;
    while (!stopped_ && !todo_.empty() && static_cast<int>(active_.size()) < limit) {
        const Range r = todo_.front();
        todo_.pop_front();
        startOne(r);
    }
}

void RangeFetcher::startOne(const Range& range)
{
    auto owned = std::make_unique<Connection>();
    Connection* c = owned.get();
    c->range = range;
    c->next = range.first;
    c->fetch = new UrlFetch(nam_, this);
    active_.push_back(std::move(owned));
    maxUsed_ = qMax(maxUsed_, static_cast<int>(active_.size()));
    UrlFetch::Request req = base_;
    req.rangeFrom = range.plain ? 0 : range.first;
    req.rangeTo = range.plain ? -1 : range.last;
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
        const qint64 length = c->range.last - c->range.first + 1;
        if (!UrlFetch::parseContentRange(r.contentRange, &first, &last, &total) || first != c->range.first || last != c->range.last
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

RepositoryResult RangeFetcher::onData(Connection* c, const QByteArray& block)
{
    const qint64 size = block.size();
    if (size == 0)
        return RepositoryResult::success();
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
    return RepositoryResult::success();
}

void RangeFetcher::pauseAll()
{
    paused_ = true;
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
    if (!r.ok()) {
        if (done->badRange || (response.status == 416 && !done->range.plain))
            restartPlain();
        else
            fail(r);
        return;
    }
    if (done->next != done->range.last + 1) {
        fail(RepositoryResult::failure(RepositoryError::Unreachable, QStringLiteral("The transfer ended after %1 of the bytes %2 to %3.")
                                                                         .arg(done->next - done->range.first)
                                                                         .arg(done->range.first)
                                                                         .arg(done->range.last)));
        return;
    }
    fill();
    if (active_.empty() && todo_.empty() && !stopped_ && handlers_.idle)
        handlers_.idle();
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
