// Records a staged package's files (FileManifest::Builder) one bounded step
// per event-loop turn, so that hashing a large package never holds the
// application thread for long. Deleting it stops the steps; `done` is then
// never called. Thread contract: application thread.
#pragma once

#include "FileManifest.h"
#include "RepositoryGlobal.h"

#include <QObject>

#include <functional>

class QTimer;

namespace ovrarepo {

class OVRAREPO_API FileManifestBuild : public QObject {
    Q_OBJECT
public:
    using DoneFn = std::function<void(const RepositoryResult&, const FileManifest&)>;

    FileManifestBuild(const QString& dir, QObject* parent = nullptr);
    ~FileManifestBuild() override;

    // Calls `done` once, from the event loop.
    void start(DoneFn done);

private:
    void step();

    FileManifest::Builder builder_;
    QTimer* timer_ = nullptr;
    DoneFn done_;
};

} // namespace ovrarepo
