// The streaming unpacker fed an archive's bytes as a download brings them:
// what it unpacks and records is right whatever order the chunks come in,
// what it has unpacked leaves the partial file, and a failure ends the
// stream at once, with its own reason.
#include "RepoTestKit.h"

#include "publisher/ArchiveWriter.h"
#include "repository/trust/ChunkVerifier.h"
#include "repository/store/FileManifest.h"
#include "repository/unpack/BlockLending.h"
#include "repository/unpack/StreamingExtractor.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/stat.h>

using namespace ovrarepo;
using namespace repotest;

namespace {

using K = ArchiveItem::Kind;

// FirstChunkLast holds chunk 0 back until every other chunk has been pushed, which puts the
// out-of-order path under test.
enum class Order { InOrder, FirstChunkLast };

// With finished left false the wait ran out, and result and manifest then hold only their
// defaults. The manifest can also be null after a good stream, as the hard link rows expect.
struct StreamOutcome {
    bool finished = false;
    RepositoryResult result;
    std::unique_ptr<FileManifest> manifest;
};

// Feeds one stream the way a download does: pushes bytes, and when the
// queue is full waits (bounded) until the stream has room. With
// `roomFirst`, every wait for room starts only once the room event has
// come: the order in which a writer makes room before push() has returned
// its "full", made to happen each time instead of now and then.
class Feeder {
public:
    Feeder(const IndexEntry& entry, const QString& partial, const QString& staging, bool roomFirst = false,
           qint64 queueBytes = 4 << 20)
        : roomFirst_(roomFirst)
    {
        StreamingExtractor::Events events;
        events.roomAvailable = [this] { note([this] { ++roomEvents_; }); };
        events.failed = [this](int chunk) { note([this, chunk] { failed_.push_back(chunk); }); };
        events.finished = [this](const RepositoryResult& r) {
            note([this, r] {
                finished_ = true;
                result_ = r;
            });
        };
        StreamingExtractor::Limits limits;
        limits.queueBytes = queueBytes;
        x_ = std::make_unique<StreamingExtractor>(entry, partial, staging, limits, events);
        x_->start();
    }

    StreamingExtractor& stream() { return *x_; }
    int fulls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return fulls_;
    }

    // False when the stream ended, or no room came in time.
    bool push(qint64 offset, const QByteArray& bytes)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (finished_)
            return false;
        const int roomBefore = roomEvents_;
        lock.unlock();
        if (x_->push(offset, bytes))
            return true;
        lock.lock();
        ++fulls_;
        if (roomFirst_ && !changed_.wait_until(lock, deadline_, [&] { return roomEvents_ > roomBefore || finished_; }))
            return false;
        // The stream's own word, not a flag of ours: the room event may
        // have come before push() returned.
        return changed_.wait_until(lock, deadline_, [&] { return x_->hasRoom() || finished_; }) && !finished_;
    }

    bool waitFailed(int chunk)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, deadline_, [&] {
            return finished_ || std::find(failed_.begin(), failed_.end(), chunk) != failed_.end();
        }) && !finished_;
    }

    StreamOutcome end()
    {
        StreamOutcome out;
        std::unique_lock<std::mutex> lock(mutex_);
        out.finished = changed_.wait_until(lock, deadline_, [&] { return finished_; });
        out.result = result_;
        lock.unlock();
        out.manifest = x_->takeManifest();
        return out;
    }

private:
    template <typename Change>
    void note(Change&& change)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change();
        }
        changed_.notify_all();
    }

    const bool roomFirst_;
    const std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::mutex mutex_;
    std::condition_variable changed_;
    int roomEvents_ = 0;
    int fulls_ = 0; // pushes that found the queue full
    std::vector<int> failed_;
    bool finished_ = false;
    RepositoryResult result_;
    std::unique_ptr<StreamingExtractor> x_; // last: its workers call into the members above
};

QByteArray chunkOf(const QByteArray& archive, const ChunkVerifier& layout, int c)
{
    return archive.mid(static_cast<int>(layout.offsetOf(c)), static_cast<int>(layout.lengthOf(c)));
}

// Pushes the archive's chunks in `order` and waits (bounded) for the end.
StreamOutcome stream(const IndexEntry& entry, const QByteArray& archive, const QString& partial, const QString& staging,
                     Order order, bool roomFirst = false)
{
    Feeder feed(entry, partial, staging, roomFirst);
    const ChunkVerifier& layout = feed.stream().layout();
    std::vector<int> chunks;
    for (int c = 0; c < layout.count(); ++c)
        chunks.push_back(c);
    if (order == Order::FirstChunkLast)
        std::rotate(chunks.begin(), chunks.begin() + 1, chunks.end());
    for (int c : chunks) {
        if (!feed.push(layout.offsetOf(c), chunkOf(archive, layout, c)))
            break;
    }
    return feed.end();
}

// Each test gets a new temporary folder, which goes with the fixture. SetUp makes only the
// repository folder; a test makes the staging folder of each row itself.
class StreamingExtractorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.isValid());
        ASSERT_TRUE(QDir().mkpath(repo()));
    }
    QString repo() const { return tmp_.path() + QStringLiteral("/repo"); }
    QString partial(int n) const { return tmp_.path() + QStringLiteral("/partial%1").arg(n); }
    QString staging(int n) const { return tmp_.path() + QStringLiteral("/staging%1").arg(n); }

    QTemporaryDir tmp_;
};

TEST_F(StreamingExtractorTest, UnpackedFilesAndTheirRecordAreRightInAnyChunkOrderAndLeaveThePartialFile)
{
    // Megabytes that do not compress and text that does.
    Tree content;
    content["weights.bin"] = randomBytes(12 << 20);
    QByteArray text;
    while (text.size() < (3 << 20))
        text += "the model's vocabulary, one token after another\n";
    content["vocab.txt"] = text;
    for (int i = 0; i < 50; ++i)
        content[QStringLiteral("tokenizer/part%1.json").arg(i)] = "{\"part\":" + QByteArray::number(i) + "}";
    writeTree(tmp_.path() + QStringLiteral("/content"), content);
    // A hard link makes the record give up: then nothing hashes the files
    // while they are written.
    const QByteArray far = randomBytes(16 << 20);
    const QVector<ArchiveItem> linked = {
        {K::File, "a.txt", "a"}, {K::Hardlink, "b.txt", "", "a.txt"}, {K::File, "weights.bin", far}};
    const Tree linkedTree = {{"a.txt", "a"}, {"b.txt", "a"}, {"weights.bin", far}};
    struct Row {
        const char* name;
        ArchiveFormat format;
        qint64 chunkSize;
        Order order;
        bool hardLinked = false;
    };
    const std::vector<Row> rows = {
        {"tar.zst in 1 MiB chunks, in order", ArchiveFormat::TarZst, 1 << 20, Order::InOrder},
        {"tar.zst in 64 KiB chunks, in order", ArchiveFormat::TarZst, 64 << 10, Order::InOrder},
        {"tar.zst, the first chunk last: all verified at once", ArchiveFormat::TarZst, 1 << 20, Order::FirstChunkLast},
        {"tar.gz in 1 MiB chunks, in order", ArchiveFormat::TarGz, 1 << 20, Order::InOrder},
        {"tar.zst without a chunk list: one chunk, the whole archive", ArchiveFormat::TarZst, 0, Order::InOrder},
        {"tar.gz with a hard link", ArchiveFormat::TarGz, 1 << 20, Order::InOrder, true},
        {"tar.zst with a hard link, the first chunk last", ArchiveFormat::TarZst, 1 << 20, Order::FirstChunkLast, true},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString file = QStringLiteral("pkg%1").arg(n) + ArchiveWriter::extension(row.format);
        if (row.hardLinked)
            writeArchive(repo() + '/' + file, linked);
        else
            ASSERT_TRUE(ArchiveWriter::writeFolder(tmp_.path() + QStringLiteral("/content"), repo() + '/' + file, row.format).ok());
        const IndexEntry entry = entryFor(repo(), file, QStringLiteral("1"), row.chunkSize);
        QFile f(repo() + '/' + file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray archive = f.readAll();
        ASSERT_TRUE(QDir().mkpath(staging(n)));
        const StreamOutcome out = stream(entry, archive, partial(n), staging(n), row.order);
        ASSERT_TRUE(out.finished) << "the stream did not end";
        EXPECT_TRUE(out.result.ok()) << out.result.message.toStdString();
        EXPECT_EQ(readTree(staging(n)), row.hardLinked ? linkedTree : content);
        // Unpacked chunks are given back in runs of 8 MiB; an archive without
        // a chunk list keeps its partial file whole.
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(partial(n)).constData(), &st), 0);
        const qint64 allocated = qint64(st.st_blocks) * 512;
        if (row.chunkSize > 0)
            EXPECT_LT(allocated, archive.size() / 2) << "unpacked chunks stayed in the partial file";
        else
            EXPECT_GE(allocated, archive.size());
        if (row.hardLinked) {
            EXPECT_EQ(out.manifest, nullptr) << "the record gives up on a hard link";
            ++n;
            continue;
        }
        ASSERT_NE(out.manifest, nullptr);
        FileManifest walked;
        ASSERT_TRUE(FileManifest::build(staging(n), &walked).ok());
        EXPECT_EQ(out.manifest->items.size(), walked.items.size());
        for (auto it = walked.items.constBegin(); it != walked.items.constEnd(); ++it)
            EXPECT_EQ(out.manifest->items.value(it.key()).sha256, it->sha256) << it.key().toStdString();
        ++n;
    }
}

// A file the signed index names, at the size it names, is recorded with the
// hash the index signed, not hashed again (its bytes came through the signed
// chunk hashes); a file the index does not name, or names at another size,
// is hashed as it is written.
TEST_F(StreamingExtractorTest, FilesTheIndexSignsAreRecordedWithTheSignedHashAndOthersHashedAsWritten)
{
    const Tree content = {{"weights.bin", randomBytes(3 << 20)}, {"config.json", "{\"layers\": 2}"}};
    writeTree(tmp_.path() + QStringLiteral("/signed"), content);
    // Files from 1 MiB on get chunks of their own, and the index lists them.
    const QString file = QStringLiteral("signed.tar.zst");
    ArchiveWriter::Alignment alignment;
    alignment.chunkSize = 64 << 10;
    alignment.from = 1 << 20;
    QVector<IndexFile> aligned;
    ASSERT_TRUE(ArchiveWriter::writeFolder(tmp_.path() + QStringLiteral("/signed"), repo() + '/' + file, ArchiveFormat::TarZst,
                                           alignment, &aligned)
                    .ok());
    IndexEntry published = entryFor(repo(), file, QStringLiteral("1"), alignment.chunkSize);
    published.files = aligned;
    int weights = -1;
    for (int i = 0; i < published.files.size(); ++i) {
        if (published.files[i].path == QLatin1String("weights.bin"))
            weights = i;
    }
    ASSERT_GE(weights, 0) << "the publisher lists the large file";
    QFile f(repo() + '/' + published.file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray archive = f.readAll();
    const QByteArray real = QCryptographicHash::hash(content["weights.bin"], QCryptographicHash::Sha256);
    const QByteArray other = QCryptographicHash::hash("another file", QCryptographicHash::Sha256);
    struct Row {
        const char* name;
        QByteArray signedHash; // the index's hash of weights.bin
        qint64 sizeChange;     // added to the size the index names
        QByteArray recorded;   // what the manifest must say
    };
    const std::vector<Row> rows = {
        {"the index's hash and size", real, 0, real},
        {"another hash signed: it is the one recorded, nothing hashed again", other, 0, other},
        {"another size signed: the file is hashed as written", other, 1, real},
    };
    int n = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IndexEntry entry = published;
        entry.files[weights].sha256 = QString::fromLatin1(row.signedHash.toHex());
        entry.files[weights].size += row.sizeChange;
        ASSERT_TRUE(QDir().mkpath(staging(n)));
        const StreamOutcome out = stream(entry, archive, partial(n), staging(n), Order::InOrder);
        ASSERT_TRUE(out.finished) << "the stream did not end";
        ASSERT_TRUE(out.result.ok()) << out.result.message.toStdString();
        EXPECT_EQ(readTree(staging(n)), content);
        ASSERT_NE(out.manifest, nullptr);
        EXPECT_EQ(out.manifest->items.value(QStringLiteral("weights.bin")).sha256, row.recorded);
        EXPECT_EQ(out.manifest->items.value(QStringLiteral("config.json")).sha256,
                  QCryptographicHash::hash(content["config.json"], QCryptographicHash::Sha256));
        ++n;
    }
}

TEST_F(StreamingExtractorTest, RoomMadeBeforePushReturnsFullIsNotLost)
{
    // Uncompressible megabytes, the first chunk last: the unpacker waits
    // for it, so the writers alone run and make room at once,
    // before the feeder has seen push() say "full".
    const QString file = QStringLiteral("room.tar.zst");
    writeArchive(repo() + '/' + file, {{K::File, "weights.bin", randomBytes(20 << 20)}});
    const IndexEntry entry = entryFor(repo(), file, QStringLiteral("1"), 1 << 20);
    QFile f(repo() + '/' + file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray archive = f.readAll();
    ASSERT_TRUE(QDir().mkpath(staging(0)));
    // A queue of one chunk: every push finds it full, however fast the
    // writers are.
    Feeder feed(entry, partial(0), staging(0), /*roomFirst=*/true, /*queueBytes=*/1 << 20);
    const ChunkVerifier& layout = feed.stream().layout();
    std::vector<int> chunks;
    for (int c = 1; c < layout.count(); ++c)
        chunks.push_back(c);
    chunks.push_back(0);
    for (int c : chunks)
        ASSERT_TRUE(feed.push(layout.offsetOf(c), chunkOf(archive, layout, c))) << "no room after chunk " << c;
    const StreamOutcome out = feed.end();
    ASSERT_TRUE(out.finished) << "the stream did not end";
    EXPECT_TRUE(out.result.ok()) << out.result.message.toStdString();
    EXPECT_GT(feed.fulls(), 0) << "the queue was never full: the order under test did not happen";
}

TEST_F(StreamingExtractorTest, StreamThatCanNoLongerEndFailsNamingTheChunkThatNeverCame)
{
    const QString file = QStringLiteral("gap.tar.zst");
    writeArchive(repo() + '/' + file, {{K::File, "weights.bin", randomBytes(6 << 20)}, {K::File, "after.txt", "tail"}});
    const IndexEntry entry = entryFor(repo(), file, QStringLiteral("1"), 1 << 20);
    QFile f(repo() + '/' + file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray archive = f.readAll();
    struct Row {
        const char* name;
        int missing;      // chunk not pushed (or -1)
        bool halfOnly;    // of it, only the first half pushed
        int spoiled;      // chunk pushed damaged first, then asked again (or -1)
        const char* says; // in the failure's message; null: the stream succeeds
    };
    const std::vector<Row> rows = {
        {"the first chunk never pushed", 0, false, -1, "chunk 0 (bytes 0 to 1048575): the unpacker waited for it"},
        {"a middle chunk never pushed", 3, false, -1, "chunk 3 (bytes 3145728 to 4194303): the unpacker waited for it"},
        {"half of a chunk pushed", 2, true, -1, "chunk 2 "},
        {"every chunk pushed, the end said while the writers still write", -1, false, -1, nullptr},
        {"a damaged chunk asked again after the end was said", -1, false, 1, nullptr},
    };
    int n = 20;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(QDir().mkpath(staging(n)));
        Feeder feed(entry, partial(n), staging(n));
        const ChunkVerifier& layout = feed.stream().layout();
        ASSERT_GE(layout.count(), 5);
        for (int c = 0; c < layout.count(); ++c) {
            QByteArray bytes = chunkOf(archive, layout, c);
            if (c == row.missing)
                bytes = row.halfOnly ? bytes.left(bytes.size() / 2) : QByteArray();
            if (c == row.spoiled)
                bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
            if (!bytes.isEmpty()) {
                ASSERT_TRUE(feed.push(layout.offsetOf(c), bytes)) << "chunk " << c;
            }
        }
        feed.stream().inputEnded();
        if (row.spoiled >= 0) {
            // The damaged chunk waits to be asked again: no end yet.
            ASSERT_TRUE(feed.waitFailed(row.spoiled)) << "the damaged chunk was not reported, or the stream ended";
            ASSERT_TRUE(feed.push(layout.offsetOf(row.spoiled), chunkOf(archive, layout, row.spoiled)));
            feed.stream().inputEnded();
        }
        const StreamOutcome out = feed.end();
        ASSERT_TRUE(out.finished) << "the stream did not end";
        if (row.says == nullptr) {
            EXPECT_TRUE(out.result.ok()) << out.result.message.toStdString();
            EXPECT_EQ(readTree(staging(n)).value(QStringLiteral("after.txt")), QByteArray("tail"));
        } else {
            EXPECT_EQ(out.result.error, RepositoryError::SizeMismatch) << out.result.message.toStdString();
            EXPECT_TRUE(out.result.message.contains(QLatin1String(row.says))) << out.result.message.toStdString();
        }
        ++n;
    }
}

TEST_F(StreamingExtractorTest, FailureOfTheUnpackerEndsTheStreamWithItsOwnReason)
{
    struct Row {
        const char* name;
        QVector<ArchiveItem> items;
        RepositoryError error;
    };
    const std::vector<Row> rows = {
        {"an unsafe name after megabytes, while the writers still write",
         {{K::File, "weights.bin", randomBytes(6 << 20)}, {K::File, "bad\x01name", "x"}, {K::File, "more.bin", randomBytes(6 << 20)}},
         RepositoryError::UnsafeArchive},
    };
    int n = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString file = QStringLiteral("bad%1.tar.gz").arg(n);
        writeArchive(repo() + '/' + file, row.items);
        const IndexEntry entry = entryFor(repo(), file, QStringLiteral("1"), 1 << 20);
        QFile f(repo() + '/' + file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        ASSERT_TRUE(QDir().mkpath(staging(n)));
        const StreamOutcome out = stream(entry, f.readAll(), partial(n), staging(n), Order::InOrder);
        ASSERT_TRUE(out.finished) << "the stream did not end";
        EXPECT_EQ(out.result.error, row.error) << out.result.message.toStdString();
        EXPECT_FALSE(out.result.message.isEmpty());
        ++n;
    }
}

} // namespace

TEST(BlockLendingTest, ReaderFillsABufferAgainOnlyOnceTheBorrowerGaveItBack)
{
    // The reader fills two buffers in turn with the number of the block;
    // the borrower checks every byte of each block it takes, after letting
    // the reader run: a buffer filled again too early shows as a wrong byte.
    constexpr int kBlocks = 300;
    constexpr int kSize = 64 << 10;
    BlockLending lending;
    QByteArray buffers[2] = {QByteArray(kSize, 0), QByteArray(kSize, 0)};
    std::thread reader([&] {
        for (int k = 0; k < kBlocks; ++k) {
            // Block k reuses the buffer of block k - 2, so the reader can be at most two blocks
            // ahead of the borrower.
            const int i = k % 2;
            if (!lending.waitReturned(i))
                return;
            // The value wraps at 256, so block 256 is filled with 0 like block 0. Successive fills
            // of one buffer still differ by 2, so an early refill changes every byte.
            std::memset(buffers[i].data(), k & 0xff, kSize);
            lending.lend({i, qint64(k) * kSize, buffers[i].constData(), kSize});
        }
        lending.end();
    });
    int wrong = 0;
    qint64 at = 0;
    BlockLending::Block block;
    BlockLending::Taken taken;
    while ((taken = lending.take(at, &block)) == BlockLending::Taken::Block) {
        for (int spin = 0; spin < 20; ++spin)
            std::this_thread::yield();
        // Recovers the block's number from its offset: at = 196608 gives 3. It must be worked out
        // before at advances.
        const char expected = static_cast<char>((at / kSize) & 0xff);
        for (qint64 j = 0; j < block.length; ++j)
            wrong += block.data[j] != expected ? 1 : 0;
        at += block.length;
        // The last use of block.data has to come before this call, because the reader may refill
        // the buffer at once.
        lending.giveBack();
    }
    reader.join();
    EXPECT_EQ(taken, BlockLending::Taken::ReadYourself) << "after the reader's end";
    // end() drops what was lent and not taken (the buffers go with the
    // reader): at most the two buffers' blocks are left to read.
    EXPECT_EQ(at % kSize, 0);
    EXPECT_GE(at, qint64(kBlocks - 2) * kSize) << "every block taken, in order";
    EXPECT_EQ(wrong, 0) << "bytes changed while the borrower held their block";
}

TEST(BlockLendingTest, StopReleasesBothSidesButTheReaderStillWaitsForTheBlockHeld)
{
    BlockLending lending;
    const char data[4] = {1, 2, 3, 4};
    lending.lend({0, 0, data, 4});
    BlockLending::Block block;
    ASSERT_EQ(lending.take(0, &block), BlockLending::Taken::Block);
    // The same pointer comes back: a block is lent, not copied, which is why giving it back
    // matters.
    EXPECT_EQ(block.data, data);
    EXPECT_EQ(block.length, 4);
    // The borrower waits for the next block, the reader for buffer 0.
    std::mutex mutex;
    std::condition_variable changed;
    // readerGot starts as true, so the check below passes only if waitReturned() really returned
    // false.
    bool readerBack = false, readerGot = true;
    std::thread reader([&] {
        const bool got = lending.waitReturned(0);
        std::lock_guard<std::mutex> lock(mutex);
        readerBack = true;
        readerGot = got;
        changed.notify_all();
    });
    // The reader may or may not be waiting yet; either way waitReturned() has to come back with
    // false.
    lending.stop();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return readerBack; }));
        EXPECT_FALSE(readerGot) << "stopped: the buffer may still be read";
    }
    reader.join();
    // Offset 4 is where the lent block ends and nothing was lent there. After stop() the call
    // reports Stopped instead of waiting.
    EXPECT_EQ(lending.take(4, &block), BlockLending::Taken::Stopped);
    // end() returns only once the block held is given back.
    bool ended = false;
    std::thread ender([&] {
        lending.end();
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        changed.notify_all();
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        // True whatever the timing, since the block taken at offset 0 is still held and giveBack()
        // comes only below.
        EXPECT_FALSE(ended);
    }
    lending.giveBack();
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return ended; }));
    }
    ender.join();
}
