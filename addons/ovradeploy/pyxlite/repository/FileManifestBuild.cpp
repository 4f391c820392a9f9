/*
 * Drives a FileManifest::Builder from a zero-interval timer: start() arms it, each timeout hashes
 * one step, and the first Done or Failed stops it and reports.
 */
#include "FileManifestBuild.h"

#include <QTimer>

namespace ovrarepo {
namespace {

constexpr qint64 kStepBytes = 8 << 20;

} // namespace

FileManifestBuild::FileManifestBuild(const QString& dir, QObject* parent) : QObject(parent), builder_(dir)
{
    timer_ = new QTimer(this);
    timer_->setInterval(0);
    connect(timer_, &QTimer::timeout, this, &FileManifestBuild::step);
}

FileManifestBuild::~FileManifestBuild() = default;

void FileManifestBuild::start(DoneFn done)
{
    done_ = std::move(done);
    timer_->start();
}

void FileManifestBuild::step()
{
    const FileManifest::Builder::Step s = builder_.step(kStepBytes);
    if (s == FileManifest::Builder::Step::More)
        return;
    timer_->stop();
    const FileManifest manifest = s == FileManifest::Builder::Step::Done ? builder_.take() : FileManifest();
    // Moved to a local first, so that a callback deleting this object does not destroy the
    // function that is running.
    DoneFn done = std::move(done_);
    done_ = nullptr;
    if (done)
        done(builder_.result(), manifest); // may delete this
}

} // namespace ovrarepo
