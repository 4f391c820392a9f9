#include "ManifestRecorder.h"

#include "RepositoryLog.h"
#include "Sha256.h"
#include "sync/OvraMutexLocker.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace ovrarepo {
namespace {

constexpr qint64 kReadBlock = 1 << 20;

// A name costs its bytes and what a hash table keeps beside them.
qint64 nameCost(const QByteArray& name) { return name.size() + 64; }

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

void ManifestRecorder::beginEntry(const QByteArray& name, const QByteArray& path, Kind kind, const QByteArray& target,
                                  qint64 declaredSize)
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
        Command c(Command::BeginFile);
        c.path = path;
        submit(std::move(c));
    }
}

void ManifestRecorder::data(size_t size, qint64 offset)
{
    if (!following_ || !inFile_ || size == 0)
        return;
    if (offset < position_) {
        giveUp(); // rewrites what was written: the record would not follow
        return;
    }
    // Written in order: what lies before is final, holes included.
    position_ = offset + static_cast<qint64>(size);
    bool wake = false;
    {
        OvraMutexLocker lock(mutex_);
        written_ = position_;
        wake = digestWaits_;
    }
    if (wake)
        changed_.notifyAll();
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
    {
        OvraMutexLocker lock(mutex_);
        while (commands_.size() >= static_cast<size_t>(kMaxCommands) && !failed_) {
            unpackerWaits_ = true;
            changed_.wait(mutex_);
        }
        unpackerWaits_ = false;
        if (command.type == Command::BeginFile)
            written_ = 0;
        commands_.push_back(std::move(command));
    }
    changed_.notifyAll();
}

void ManifestRecorder::digestMain()
{
    Sha256 hash;
    QByteArray buf(static_cast<int>(kReadBlock), Qt::Uninitialized);
    int fd = -1;
    qint64 at = 0;
    // Hashes the open file up to `upTo`.
    const auto hashUpTo = [&](qint64 upTo) {
        while (at < upTo) {
            const ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(qMin(kReadBlock, upTo - at)), at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            hash.add(buf.constData(), n);
            at += n;
        }
        return true;
    };
    bool ok = true;
    for (;;) {
        Command c;
        qint64 upTo = -1; // of the open file, while its end is not known yet
        {
            OvraMutexLocker lock(mutex_);
            for (;;) {
                if (abandoned_ || !ok)
                    break;
                if (!commands_.empty() || (fd >= 0 && written_ > at))
                    break;
                if (closing_ && fd < 0)
                    break;
                digestWaits_ = true;
                changed_.wait(mutex_);
            }
            digestWaits_ = false;
            if (!ok)
                failed_ = true;
            if (abandoned_ || !ok || (commands_.empty() && fd < 0 && closing_)) {
                changed_.notifyAll(); // an unpacker waiting for room goes on
                break;
            }
            if (!commands_.empty()) {
                c = std::move(commands_.front());
                commands_.pop_front();
                if (unpackerWaits_)
                    changed_.notifyAll();
            } else {
                upTo = written_;
            }
        }
        if (upTo >= 0) {
            ok = hashUpTo(upTo);
            continue;
        }
        FileManifest::Item item;
        switch (c.type) {
        case Command::BeginFile:
            fd = ::open(c.path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            at = 0;
            hash.reset();
            ok = fd >= 0;
            break;
        case Command::EndFile: {
            ok = fd >= 0 && hashUpTo(c.size);
            // Nothing past the size: the file is what was recorded.
            char probe = 0;
            ok = ok && ::pread(fd, &probe, 1, at) == 0;
            if (fd >= 0)
                ::close(fd);
            fd = -1;
            item.size = c.size;
            item.sha256 = hash.finishHex();
            ok = ok && !item.sha256.isEmpty();
            if (ok) {
                OvraMutexLocker lock(mutex_);
                manifest_.items.insert(c.key, item);
            }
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
    if (fd >= 0)
        ::close(fd);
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
