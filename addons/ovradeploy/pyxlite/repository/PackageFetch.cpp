#include "PackageFetch.h"

#include "ArchiveExtractor.h"
#include "IndexService.h"
#include "InstallStepHook.h"
#include "PackageLock.h"
#include "RepositoryLog.h"
#include "TreeRemoval.h"
#include "UrlFetch.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace ovrarepo {
namespace {

constexpr qint64 kHashChunk = 4 << 20;
constexpr qint64 kUnpackBudget = 8 << 20;

RepositoryResult failure(RepositoryError e, const QString& why) { return RepositoryResult::failure(e, why); }

} // namespace

PackageFetch::PackageFetch(const QString& package, QNetworkAccessManager* nam, IndexService* index, const PackageStore& store,
                           const RepositorySettings& settings, QObject* parent)
    : QObject(parent), package_(package), nam_(nam), index_(index), store_(store), settings_(settings)
{
    stepTimer_ = new QTimer(this);
    stepTimer_->setInterval(0);
    connect(stepTimer_, &QTimer::timeout, this, [this] {
        switch (step_) {
        case Work::None:
            break;
        case Work::HashPartial:
            hashPartialStep();
            break;
        case Work::Unpack:
            unpackStep();
            break;
        }
    });
}

PackageFetch::~PackageFetch()
{
    if (!finished_)
        cancel(QStringLiteral("The package source was closed before %1 was fetched.").arg(package_));
}

void PackageFetch::addCaller(ZPackageSource::ProgressFn progress, ZPackageSource::DoneFn done)
{
    callers_.append({std::move(progress), std::move(done)});
}

void PackageFetch::start()
{
    QPointer<PackageFetch> self(this);
    index_->get([self](const RepositoryResult& r, const IndexService::IndexPtr& index) {
        if (self && !self->finished_)
            self->onIndex(r, index.get());
    });
}

void PackageFetch::runSteps(Work work)
{
    step_ = work;
    if (work == Work::None)
        stepTimer_->stop();
    else if (!stepTimer_->isActive())
        stepTimer_->start();
}

void PackageFetch::onIndex(const RepositoryResult& result, const RepositoryIndex* index)
{
    if (!result.ok()) {
        serveInstalledOr(result);
        return;
    }
    const IndexEntry* entry = index->find(package_);
    if (entry == nullptr) {
        serveInstalledOr(failure(RepositoryError::UnknownPackage, QStringLiteral("The repository does not offer package %1.").arg(package_)));
        return;
    }
    entry_ = *entry;
    if (store_.isCurrent(package_, entry_)) {
        succeed();
        return;
    }
    lock_ = new PackageLock(store_.lockPath(package_), settings_.lockTimeoutMs, this);
    lock_->acquire([this](PackageLock::Outcome o) { onLocked(static_cast<int>(o)); });
}

void PackageFetch::onLocked(int outcome)
{
    switch (static_cast<PackageLock::Outcome>(outcome)) {
    case PackageLock::Outcome::Locked:
        break;
    case PackageLock::Outcome::TimedOut:
        serveInstalledOr(failure(RepositoryError::LockTimeout,
                                 QStringLiteral("Another process has been installing %1 for longer than %2 s.")
                                     .arg(package_)
                                     .arg(settings_.lockTimeoutMs / 1000.0)));
        return;
    case PackageLock::Outcome::Failed:
        fail(failure(RepositoryError::FileSystem, QStringLiteral("Cannot create the lock file %1.").arg(store_.lockPath(package_))));
        return;
    }
    // Whatever a crashed run left in staging is ours to remove now.
    store_.removeStaging(package_);
    if (store_.isCurrent(package_, entry_)) {
        succeed(); // another process installed it while this one waited
        return;
    }
    partialPath_ = store_.partialPath(package_, entry_.sha256);
    store_.removeOtherPartials(package_, partialPath_);
    const QFileInfo fi(partialPath_);
    qint64 have = fi.exists() ? fi.size() : 0;
    if (have > entry_.size) {
        dropPartial();
        have = 0;
    }
    hash_.reset();
    received_ = 0;
    if (have == 0) {
        download(0);
        return;
    }
    prefix_.setFileName(partialPath_);
    if (!prefix_.open(QIODevice::ReadOnly)) {
        dropPartial();
        download(0);
        return;
    }
    runSteps(Work::HashPartial);
}

void PackageFetch::hashPartialStep()
{
    // What an earlier, interrupted transfer left, hashed in bounded steps.
    QByteArray buf(static_cast<int>(kHashChunk), Qt::Uninitialized);
    const qint64 n = prefix_.read(buf.data(), buf.size());
    if (n > 0) {
        hash_.add(buf.constData(), n);
        received_ += n;
        return;
    }
    runSteps(Work::None);
    prefix_.close();
    if (n < 0) {
        dropPartial();
        hash_.reset();
        received_ = 0;
        download(0);
    } else if (received_ == entry_.size) {
        verify();
    } else {
        download(received_);
    }
}

void PackageFetch::download(qint64 from)
{
    restartFromZero_ = false;
    fetch_ = new UrlFetch(nam_, this);
    UrlFetch::Request req = UrlFetch::requestFor(index_->archiveUrl(entry_.file), settings_);
    req.rangeFrom = from;
    fetch_->start(
        req,
        [this, from](const UrlFetch::Response& r) { return onResponse(from, r.status, r.contentLength, r.contentRange); },
        [this](const char* data, qint64 size) { return onData(data, size); },
        [this, from](const RepositoryResult& r, const UrlFetch::Response& response) {
            fetch_->deleteLater();
            fetch_ = nullptr;
            onDownloaded(r, response.status, from);
        });
}

RepositoryResult PackageFetch::onResponse(qint64 from, int status, qint64 contentLength, const QByteArray& contentRange)
{
    if (from > 0 && status == 206) {
        qint64 first = 0, last = 0, total = 0;
        if (!UrlFetch::parseContentRange(contentRange, &first, &last, &total) || first != from || last != entry_.size - 1
            || total != entry_.size) {
            // Not the rest of the file the index names: start over.
            restartFromZero_ = true;
            return failure(RepositoryError::HttpStatus, QStringLiteral("The server answered the resume request with a wrong range."));
        }
    } else if (status == 200) {
        // The server ignored the range (or none was asked): the whole file follows.
        hash_.reset();
        received_ = 0;
    } else {
        return failure(RepositoryError::HttpStatus, QStringLiteral("Unexpected HTTP %1 for %2.").arg(status).arg(entry_.file));
    }
    if (contentLength >= 0 && contentLength != entry_.size - received_)
        return failure(RepositoryError::SizeMismatch, QStringLiteral("The server sends %1 as %2 bytes, the index says %3.")
                                                          .arg(entry_.file)
                                                          .arg(received_ + contentLength)
                                                          .arg(entry_.size));
    partial_.setFileName(partialPath_);
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
    mode |= received_ == 0 ? QIODevice::Truncate : QIODevice::Append;
    if (!partial_.open(mode))
        return failure(RepositoryError::WriteFailed, QStringLiteral("Cannot write %1: %2.").arg(partialPath_, partial_.errorString()));
    return RepositoryResult::success();
}

RepositoryResult PackageFetch::onData(const char* data, qint64 size)
{
    if (received_ + size > entry_.size)
        return failure(RepositoryError::SizeMismatch,
                       QStringLiteral("%1 is larger than the %2 bytes the index says.").arg(entry_.file).arg(entry_.size));
    // Written straight to the descriptor: QFile reports a full disk as
    // "Unknown error" after a short write.
    for (qint64 done = 0; done < size;) {
        const ssize_t n = ::write(partial_.handle(), data + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return failure(RepositoryError::WriteFailed, QStringLiteral("Writing the download of %1 failed: %2.")
                                                             .arg(package_, QString::fromLocal8Bit(std::strerror(n < 0 ? errno : ENOSPC))));
        done += n;
    }
    hash_.add(data, size);
    received_ += size;
    const QVector<Caller> callers = callers_;
    for (const Caller& c : callers) {
        if (c.progress)
            c.progress(received_, entry_.size);
    }
    return RepositoryResult::success();
}

void PackageFetch::onDownloaded(const RepositoryResult& result, int status, qint64 from)
{
    partial_.close();
    if (!result.ok()) {
        if (restartFromZero_ || (from > 0 && status == 416)) {
            restartDownload();
            return;
        }
        switch (result.error) {
        case RepositoryError::SizeMismatch:
        case RepositoryError::WriteFailed:
            dropPartial();
            fail(result);
            return;
        case RepositoryError::Unreachable:
            // What came is kept for the next fetch to resume.
            serveInstalledOr(failure(RepositoryError::Unreachable, QStringLiteral("The transfer of %1 ended after %2 of %3 bytes: %4")
                                                                       .arg(entry_.file)
                                                                       .arg(received_)
                                                                       .arg(entry_.size)
                                                                       .arg(result.message)));
            return;
        default:
            fail(result);
            return;
        }
    }
    if (received_ < entry_.size) {
        // The connection ended early: keep what came for the next fetch.
        serveInstalledOr(failure(RepositoryError::Unreachable, QStringLiteral("The transfer of %1 ended after %2 of %3 bytes.")
                                                                   .arg(entry_.file)
                                                                   .arg(received_)
                                                                   .arg(entry_.size)));
        return;
    }
    verify();
}

void PackageFetch::restartDownload()
{
    if (restarted_) {
        dropPartial();
        fail(failure(RepositoryError::HttpStatus, QStringLiteral("The server cannot resume the download of %1.").arg(entry_.file)));
        return;
    }
    restarted_ = true;
    dropPartial();
    hash_.reset();
    received_ = 0;
    download(0);
}

void PackageFetch::verify()
{
    installStep("downloaded");
    const QString got = hash_.finishHex();
    if (got != entry_.sha256) {
        dropPartial();
        fail(failure(RepositoryError::ChecksumMismatch,
                     QStringLiteral("%1 does not have the SHA-256 the index names (got %2); it was deleted.").arg(entry_.file, got)));
        return;
    }
    installStep("verified");
    const RepositoryResult staged = store_.makeStaging(package_, &stagingDir_);
    if (!staged.ok()) {
        dropPartial();
        fail(staged);
        return;
    }
    extractor_ = std::make_unique<ArchiveExtractor>(partialPath_, stagingDir_);
    extractor_->setLimits(entry_.unpackedSize, settings_.maxUnpackedBytes);
    runSteps(Work::Unpack);
}

void PackageFetch::unpackStep()
{
    switch (extractor_->step(kUnpackBudget)) {
    case ArchiveExtractor::Step::More:
        if (!unpackStarted_) {
            unpackStarted_ = true;
            installStep("unpacking");
        }
        return;
    case ArchiveExtractor::Step::Failed: {
        runSteps(Work::None);
        const RepositoryResult why = extractor_->result();
        extractor_.reset();
        dropStaging();
        dropPartial();
        fail(why);
        return;
    }
    case ArchiveExtractor::Step::Done:
        runSteps(Work::None);
        extractor_.reset();
        installStep("staged");
        installStaged();
        return;
    }
}

void PackageFetch::installStaged()
{
    const RepositoryResult installed = store_.install(package_, stagingDir_, entry_);
    if (installed.ok())
        installStep("installed");
    dropStaging(); // after a swap it holds the old version
    dropPartial();
    if (!installed.ok()) {
        fail(installed);
        return;
    }
    succeed();
}

void PackageFetch::dropPartial()
{
    partial_.close();
    prefix_.close();
    if (!partialPath_.isEmpty())
        QFile::remove(partialPath_);
}

void PackageFetch::dropStaging()
{
    if (!stagingDir_.isEmpty() && !TreeRemoval::remove(stagingDir_))
        qCWarning(lcRepository) << "cannot remove the staging folder" << stagingDir_;
    stagingDir_.clear();
}

void PackageFetch::serveInstalledOr(const RepositoryResult& why)
{
    if (!store_.isInstalled(package_)) {
        fail(why);
        return;
    }
    // The copy is served, and the callers learn why the repository was not
    // used: a frozen or unreachable repository must not pass for "current".
    finish(true, why.message);
}

void PackageFetch::fail(const RepositoryResult& why) { finish(false, why.message); }

void PackageFetch::succeed() { finish(true, QString()); }

void PackageFetch::cancel(const QString& why)
{
    if (finished_)
        return;
    if (fetch_ != nullptr) {
        fetch_->abort();
        fetch_->deleteLater();
        fetch_ = nullptr;
    }
    runSteps(Work::None);
    extractor_.reset();
    partial_.close();
    prefix_.close();
    dropStaging();
    finish(false, why);
}

void PackageFetch::finish(bool ok, const QString& error)
{
    if (finished_)
        return;
    finished_ = true;
    runSteps(Work::None);
    if (lock_ != nullptr)
        lock_->release();
    const QVector<Caller> callers = std::move(callers_);
    callers_.clear();
    auto finished = std::move(onFinished);
    onFinished = nullptr;
    // The owner forgets this fetch first, so that a caller asking again from
    // inside its `done` starts a new one.
    if (finished)
        finished(this);
    for (const Caller& c : callers) {
        if (c.done)
            c.done(ok, error);
    }
}

} // namespace ovrarepo
