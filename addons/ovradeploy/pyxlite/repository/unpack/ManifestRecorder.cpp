#include "ManifestRecorder.h"

#include "RepositoryLog.h"
#include "Sha256.h"
#include "sync/OvraMutexLocker.h"

#include <QFile>

#include <pthread.h>

namespace ovrarepo {
namespace {

// Hashed blocks kept for data() to hand back, to be filled again; the rest
// are freed.
constexpr size_t kSpentBlocks = 8;

// What a hole hashes as, a block at a time.
constexpr int kZeroBlock = 64 << 10;
const char kZeros[kZeroBlock] = {};

// What a hash table keeps for a name (its hash, a flag, the node).
qint64 nameCost(const QByteArray&) { return 48; }

// FNV-1a, 64 bits: collisions are harmless (see seen_), only rare.
quint64 nameKey(const QByteArray& name)
{
    quint64 h = 14695981039346656037ULL;
    for (const char c : name) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

} // namespace

ManifestRecorder::ManifestRecorder() = default;

ManifestRecorder::~ManifestRecorder()
{
    {
        OvraMutexLocker lock(mutex_);
        abandoned_ = true;
    }
    stopDigest();
}

void ManifestRecorder::stopDigest()
{
    {
        OvraMutexLocker lock(mutex_);
        closing_ = true;
    }
    changed_.notifyAll();
    if (digest_.joinable())
        digest_.join();
}

void ManifestRecorder::giveUp()
{
    if (!following_)
        return;
    following_ = false;
    inFile_ = false;
    seen_.clear();
    seen_.squeeze();
    {
        OvraMutexLocker lock(mutex_);
        abandoned_ = true;
    }
    stopDigest();
}

void ManifestRecorder::beginEntry(const QByteArray& name, Kind kind, const QByteArray& target, qint64 declaredSize)
{
    if (!following_)
        return;
    if (kind == Kind::Hardlink) {
        giveUp();
        return;
    }
    const auto earlier = seen_.constFind(nameKey(name));
    if (earlier != seen_.constEnd()) {
        // Only a folder given again (or first implied by an entry below it)
        // stays what it was.
        if (kind != Kind::Directory || !*earlier)
            giveUp();
        return;
    }
    // Every folder above the entry must be one: a file or symlink there
    // would be replaced, or followed.
    for (int slash = name.indexOf('/'); slash > 0; slash = name.indexOf('/', slash + 1)) {
        const QByteArray parent = name.left(slash);
        const auto it = seen_.constFind(nameKey(parent));
        if (it != seen_.constEnd()) {
            if (!*it) {
                giveUp();
                return;
            }
            continue;
        }
        seen_.insert(nameKey(parent), true);
        seenBytes_ += nameCost(parent);
    }
    seen_.insert(nameKey(name), kind == Kind::Directory);
    seenBytes_ += nameCost(name);
    if (seenBytes_ > kMaxNameBytes) {
        qCInfo(lcRepository) << "the archive's names are too many to follow; its files are read back instead";
        giveUp();
        return;
    }
    if (kind == Kind::Symlink) {
        start();
        Command c(Command::Symlink);
        c.key = QFile::decodeName(name);
        c.target = target;
        submit(std::move(c));
    } else if (kind == Kind::File) {
        start();
        inFile_ = true;
        key_ = QFile::decodeName(name);
        declared_ = declaredSize;
        position_ = 0;
        const auto known = signed_.constFind(key_);
        known_ = placedLater_.value(key_);
        if (known_.isEmpty() && known != signed_.constEnd() && known->first == declaredSize)
            known_ = known->second;
        if (known_.isEmpty())
            submit(Command(Command::BeginFile));
    }
}

QByteArray ManifestRecorder::data(QByteArray bytes, qint64 offset)
{
    if (!following_ || !inFile_ || bytes.isEmpty())
        return bytes;
    if (offset < position_) {
        giveUp(); // rewrites what was written: the record would not follow
        return bytes;
    }
    // Written in order: what lies before is final, holes included.
    position_ = offset + bytes.size();
    if (!known_.isEmpty())
        return bytes;
    Command c(Command::Data);
    c.bytes = std::move(bytes);
    c.offset = offset;
    submit(std::move(c));
    OvraMutexLocker lock(mutex_);
    if (spent_.empty())
        return QByteArray();
    QByteArray out = std::move(spent_.back());
    spent_.pop_back();
    return out;
}

void ManifestRecorder::endEntry()
{
    if (!following_ || !inFile_)
        return;
    inFile_ = false;
    // The writer gives the file its declared size: a hole at its end reads
    // as zeros.
    Command c(Command::EndFile);
    c.size = qMax(declared_, position_);
    c.key = key_;
    if (!known_.isEmpty() && c.size != declared_) {
        giveUp(); // longer than the index says: what it holds is not what was signed
        return;
    }
    c.sha256 = std::move(known_);
    known_.clear();
    submit(std::move(c));
}

void ManifestRecorder::start()
{
    if (!digest_.joinable())
        digest_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "ovra-digest");
            digestMain();
        });
}

void ManifestRecorder::submit(Command command)
{
    bool wake = false;
    {
        OvraMutexLocker lock(mutex_);
        while ((commands_.size() >= static_cast<size_t>(kMaxCommands) || queuedBytes_ >= kMaxBytes) && !abandoned_) {
            unpackerWaits_ = true;
            changed_.wait(mutex_);
        }
        unpackerWaits_ = false;
        if (abandoned_)
            return; // the digest thread failed: nothing is recorded any more
        queuedBytes_ += command.bytes.capacity(); // what it holds, not what it carries
        commands_.push_back(std::move(command));
        wake = digestWaits_;
    }
    if (wake)
        changed_.notifyAll();
}

void ManifestRecorder::digestMain()
{
    Sha256 hash;
    qint64 at = 0; // of the open file: bytes hashed from its start
    const auto zerosUpTo = [&](qint64 upTo) {
        for (; at < upTo; at += qMin<qint64>(kZeroBlock, upTo - at))
            hash.add(kZeros, qMin<qint64>(kZeroBlock, upTo - at));
    };
    for (;;) {
        Command c;
        {
            OvraMutexLocker lock(mutex_);
            while (!abandoned_ && commands_.empty() && !closing_) {
                digestWaits_ = true;
                changed_.wait(mutex_);
            }
            digestWaits_ = false;
            if (abandoned_ || commands_.empty()) {
                changed_.notifyAll(); // an unpacker waiting for room goes on
                break;
            }
            c = std::move(commands_.front());
            commands_.pop_front();
            queuedBytes_ -= c.bytes.capacity();
            if (unpackerWaits_)
                changed_.notifyAll();
        }
        FileManifest::Item item;
        switch (c.type) {
        case Command::BeginFile:
            at = 0;
            hash.reset();
            break;
        case Command::Data: {
            zerosUpTo(c.offset);
            hash.add(c.bytes);
            at += c.bytes.size();
            OvraMutexLocker lock(mutex_);
            if (spent_.size() < kSpentBlocks)
                spent_.push_back(std::move(c.bytes));
            break;
        }
        case Command::EndFile: {
            item.size = c.size;
            if (!c.sha256.isEmpty()) {
                item.sha256 = c.sha256;
            } else {
                zerosUpTo(c.size);
                item.sha256 = hash.finish();
            }
            OvraMutexLocker lock(mutex_);
            if (item.sha256.isEmpty()) {
                failed_ = true;
                abandoned_ = true;
                changed_.notifyAll();
                return;
            }
            manifest_.items.insert(c.key, item);
            break;
        }
        case Command::Symlink: {
            item.symlink = true;
            item.target = c.target;
            OvraMutexLocker lock(mutex_);
            manifest_.items.insert(c.key, item);
            break;
        }
        }
    }
}

bool ManifestRecorder::finish(FileManifest* out)
{
    if (!following_ || inFile_)
        return false;
    stopDigest(); // the digest thread ends once every command is done
    OvraMutexLocker lock(mutex_);
    if (failed_)
        return false;
    *out = std::move(manifest_);
    manifest_ = FileManifest();
    following_ = false;
    return true;
}

} // namespace ovrarepo
