#include "ManifestRecorder.h"

#include "RepositoryLog.h"
#include "Sha256.h"
#include "sync/OvraMutexLocker.h"

#include <QFile>

#include <cstring>
#include <pthread.h>

namespace ovrarepo {
namespace {

constexpr qint64 kZeroBlock = 64 << 10;

// A name costs its bytes and what a hash table keeps beside them.
qint64 nameCost(const QByteArray& name) { return name.size() + 64; }

} // namespace

ManifestRecorder::ManifestRecorder() = default;

ManifestRecorder::~ManifestRecorder() { stopDigest(); }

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
    const auto earlier = seen_.constFind(name);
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
        const auto it = seen_.constFind(parent);
        if (it != seen_.constEnd()) {
            if (!*it) {
                giveUp();
                return;
            }
            continue;
        }
        seen_.insert(parent, true);
        seenBytes_ += nameCost(parent);
    }
    seen_.insert(name, kind == Kind::Directory);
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
    }
}

void ManifestRecorder::data(const void* bytes, size_t size, qint64 offset)
{
    if (!following_ || !inFile_ || size == 0)
        return;
    if (offset < position_) {
        giveUp(); // rewrites what was written: the record would not follow
        return;
    }
    zeros(offset - position_);
    const char* from = static_cast<const char*>(bytes);
    for (qint64 left = static_cast<qint64>(size); left > 0;) {
        if (filling_ < 0) {
            OvraMutexLocker lock(mutex_);
            while (free_.isEmpty() && !failed_)
                changed_.wait(mutex_);
            if (failed_)
                break;
            filling_ = free_.takeLast();
            filled_ = 0;
        }
        const qint64 n = qMin<qint64>(left, kBufferBytes - filled_);
        std::memcpy(buffers_[filling_].data() + filled_, from, static_cast<size_t>(n));
        filled_ += static_cast<int>(n);
        from += n;
        left -= n;
        if (filled_ == kBufferBytes)
            flushBuffer();
    }
    position_ = offset + static_cast<qint64>(size);
}

void ManifestRecorder::zeros(qint64 count)
{
    if (count <= 0)
        return;
    flushBuffer();
    Command c(Command::Zeros);
    c.length = count;
    submit(std::move(c));
}

void ManifestRecorder::flushBuffer()
{
    if (filling_ < 0)
        return;
    Command c(Command::Bytes);
    c.buffer = filling_;
    c.length = filled_;
    filling_ = -1;
    filled_ = 0;
    submit(std::move(c));
}

void ManifestRecorder::endEntry()
{
    if (!following_ || !inFile_)
        return;
    inFile_ = false;
    // The writer gives the file its declared size: a hole at its end reads
    // as zeros.
    const qint64 size = qMax(declared_, position_);
    zeros(size - position_);
    flushBuffer();
    Command c(Command::EndFile);
    c.length = size;
    c.key = key_;
    submit(std::move(c));
}

void ManifestRecorder::start()
{
    if (digest_.joinable())
        return;
    buffers_.resize(kBuffers);
    {
        OvraMutexLocker lock(mutex_);
        for (int i = 0; i < kBuffers; ++i) {
            buffers_[i] = QByteArray(kBufferBytes, Qt::Uninitialized);
            free_.append(i);
        }
    }
    digest_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "ovra-digest");
        digestMain();
    });
}

void ManifestRecorder::submit(Command command)
{
    {
        OvraMutexLocker lock(mutex_);
        commands_.push_back(std::move(command));
    }
    changed_.notifyAll();
}

void ManifestRecorder::digestMain()
{
    Sha256 hash;
    const QByteArray zeroBlock(static_cast<int>(kZeroBlock), '\0');
    for (;;) {
        Command c;
        {
            OvraMutexLocker lock(mutex_);
            while (commands_.empty() && !closing_)
                changed_.wait(mutex_);
            if (commands_.empty())
                return;
            c = std::move(commands_.front());
            commands_.pop_front();
        }
        FileManifest::Item item;
        switch (c.type) {
        case Command::Bytes:
            hash.add(buffers_.at(c.buffer).constData(), c.length);
            {
                OvraMutexLocker lock(mutex_);
                free_.append(c.buffer);
            }
            changed_.notifyAll();
            break;
        case Command::Zeros:
            for (qint64 left = c.length; left > 0; left -= kZeroBlock)
                hash.add(zeroBlock.constData(), qMin(left, kZeroBlock));
            break;
        case Command::EndFile: {
            item.size = c.length;
            item.sha256 = hash.finishHex();
            OvraMutexLocker lock(mutex_);
            if (item.sha256.isEmpty())
                failed_ = true;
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
        if (item.sha256.isEmpty() && c.type == Command::EndFile)
            changed_.notifyAll(); // a wait for a buffer ends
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
