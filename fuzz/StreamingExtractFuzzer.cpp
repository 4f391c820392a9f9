// The chunk verifier and the streaming unpacker fed hostile archives as a
// download would bring them: the input's first bytes choose the chunk size,
// the order in which chunks arrive, the piece sizes, one chunk that arrives
// damaged first (and right when asked again), and the unpacked size the
// index claims; the rest is the archive. After every input: the damaged
// chunk, and only it, was reported as failing its hash; the stream ends
// within a bound with a reason when it fails; success only with every chunk
// verified; and the sandbox checks of the unpacking fuzzer hold (nothing
// outside the staging folder written or reachable through a symlink).
#include "ExtractSandbox.h"
#include "FuzzSupport.h"

#include "repository/trust/ChunkVerifier.h"
#include "repository/trust/RepositoryIndex.h"
#include "repository/core/Sha256.h"
#include "repository/unpack/StreamingExtractor.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace {

using ovrafuzz::require;

constexpr int kOptionBytes = 4;

// What the workers reported; they call from their own threads.
struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    bool scanned = false;
    bool finished = false;
    bool ok = false;
    bool hasReason = false;
    std::set<int> verified;
    std::multiset<int> failed;
};

template <typename Pred>
void waitFor(Log& log, Pred pred, const char* what)
{
    std::unique_lock<std::mutex> lock(log.mutex);
    require(log.changed.wait_for(lock, std::chrono::seconds(20), pred), what);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ovrafuzz::setUpPrivateSettings();
    (void)ovrafuzz::sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size <= kOptionBytes)
        return 0;
    const uint8_t chunkShift = data[0] % 4;        // 4, 8, 16 or 32 KiB
    const uint8_t order = data[1];                  // arrival order and piece size
    const uint8_t damage = data[2];                 // which chunk comes damaged first (0: none)
    const uint8_t claim = data[3];                  // the unpacked size the index claims
    const QByteArray archive(reinterpret_cast<const char*>(data) + kOptionBytes, static_cast<int>(size - kOptionBytes));

    ovrafuzz::Sandbox& box = ovrafuzz::sandbox();
    QFile::remove(box.archive); // the partial file: starts empty
    ovrafuzz::removeAll(box.staging);
    require(QDir().mkpath(box.staging), "cannot create the staging folder");

    ovrarepo::IndexEntry entry;
    entry.version = QStringLiteral("1");
    entry.file = (order & 0x80) ? QStringLiteral("p.zip") : QStringLiteral("p.tar.zst");
    entry.size = archive.size();
    entry.sha256 = ovrarepo::Sha256::hexOf(archive);
    entry.chunkSize = qint64(4096) << chunkShift;
    for (qint64 at = 0; at < archive.size(); at += entry.chunkSize) {
        ovrarepo::Sha256 h;
        h.add(archive.mid(static_cast<int>(at), static_cast<int>(entry.chunkSize)));
        entry.chunks.append(h.finish());
    }
    entry.unpackedSize = claim == 0 ? -1 : qint64(claim) << 14;

    Log log;
    ovrarepo::StreamingExtractor::Events events;
    const auto note = [&log](auto&& change) {
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            change();
        }
        log.changed.notify_all();
    };
    events.scanned = [&](const QVector<int>&, qint64) { note([&] { log.scanned = true; }); };
    events.verified = [&](int c) { note([&] { log.verified.insert(c); }); };
    events.failed = [&](int c) { note([&] { log.failed.insert(c); }); };
    events.roomAvailable = [&] { note([] {}); };
    events.finished = [&](const ovrarepo::RepositoryResult& r) {
        note([&] {
            log.finished = true;
            log.ok = r.ok();
            log.hasReason = !r.message.isEmpty();
        });
    };
    ovrarepo::StreamingExtractor::Limits limits;
    limits.maxUnpackedBytes = 64 << 20;
    limits.queueBytes = 64 << 10;
    {
        ovrarepo::StreamingExtractor stream(entry, box.archive, box.staging, limits, events);
        const ovrarepo::ChunkVerifier& layout = stream.layout();
        stream.start();
        waitFor(log, [&] { return log.scanned || log.finished; }, "no scan");

        // Chunks in a rotated, optionally reversed order, in pieces of 1 to 8 KiB.
        QVector<int> chunks;
        for (int c = 0; c < layout.count(); ++c)
            chunks.append(c);
        if (!chunks.isEmpty())
            std::rotate(chunks.begin(), chunks.begin() + (order % chunks.size()), chunks.end());
        if (order & 0x40)
            std::reverse(chunks.begin(), chunks.end());
        const int damaged = damage == 0 || layout.count() == 0 ? -1 : damage % layout.count();
        const qint64 piece = qint64(1024) << (order % 4);
        const auto send = [&](int c, bool spoil) {
            QByteArray bytes = archive.mid(static_cast<int>(layout.offsetOf(c)), static_cast<int>(layout.lengthOf(c)));
            if (spoil)
                bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
            for (qint64 at = 0; at < bytes.size(); at += piece) {
                {
                    std::lock_guard<std::mutex> lock(log.mutex);
                    if (log.finished)
                        return;
                }
                // The room event may come before push() has returned "full":
                // the stream's own word is waited for, not a flag of ours.
                if (!stream.push(layout.offsetOf(c) + at, bytes.mid(static_cast<int>(at), static_cast<int>(piece))))
                    waitFor(log, [&] { return stream.hasRoom() || log.finished; }, "no room in the queue");
            }
        };
        for (int c : chunks)
            send(c, c == damaged);
        if (damaged >= 0) {
            waitFor(log, [&] { return log.failed.count(damaged) > 0 || log.finished; }, "the damaged chunk was not reported");
            send(damaged, false); // asked again: right this time
        }
        waitFor(log, [&] { return log.finished; }, "the stream did not end");
        std::lock_guard<std::mutex> lock(log.mutex);
        require(log.ok || log.hasReason, "failure without a reason");
        if (log.ok) {
            require(static_cast<int>(log.verified.size()) == layout.count(), "success with a chunk not verified");
            require(damaged < 0 || log.failed.count(damaged) == 1, "the damaged chunk was not reported once");
        }
        for (int c : log.failed)
            require(c == damaged, "a good chunk failed its hash");
    }
    ovrafuzz::checkSandbox(box);
    ovrafuzz::removeAll(box.staging);
    return 0;
}
