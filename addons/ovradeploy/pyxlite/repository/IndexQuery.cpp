#include "IndexQuery.h"

#include "IndexService.h"
#include "RepositoryNetwork.h"
#include "RepositoryPackageSource.h"
#include "StagedRollout.h"

#include <QEventLoop>
#include <QTimer>

#include <memory>

namespace ovrarepo {

namespace {

// The index fetch has the transport's own time limits and retries; this only
// keeps a wedged answer from holding the tool for ever.
constexpr int kIndexGuardMs = 10 * 60 * 1000;

} // namespace

IndexQuery::IndexQuery(const QString& pluginRoot, const RepositorySettings& settings)
    : root_(pluginRoot), settings_(settings)
{
}

IndexQuery::~IndexQuery() = default;

RepositoryResult IndexQuery::index(IndexPtr* out)
{
    const RepositoryResult access = settings_.access();
    if (!access.ok())
        return access;
    // The same transport as package fetches, so that the settings' proxy, CA
    // bundle, token and redirect rules apply to the index too.
    RepositoryResult unusable = RepositoryResult::success();
    const std::unique_ptr<RepositoryNetwork> nam(
        RepositoryNetwork::create(settings_, nullptr, &unusable));
    if (!nam)
        return unusable;
    IndexService service(nam.get(), settings_, root_);
    QEventLoop loop;
    bool answered = false;
    RepositoryResult result = RepositoryResult::failure(
        RepositoryError::Unreachable, QStringLiteral("the repository did not answer in time"));
    service.get([&](const RepositoryResult& r, const IndexPtr& index) {
        answered = true;
        result = r;
        if (r.ok())
            *out = index;
        loop.quit();
    });
    if (!answered) {
        QTimer::singleShot(kIndexGuardMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return result;
}

const IndexEntry* IndexQuery::entryFor(const RepositoryIndex& index, const QString& package)
{
    // The machine value as a fetch reads it; one that cannot be had leaves
    // the machine on the main versions, as a fetch does.
    if (machine_.isEmpty() && index.findStaged(package) != nullptr && settings_.rolloutChannel == RolloutChannel::Staged)
        (void)StagedRollout::machineValue(root_, &machine_);
    return StagedRollout::entryFor(index, package, settings_.rolloutChannel, machine_);
}

void IndexQuery::openSource()
{
    if (!source_ && settings_.access().ok()) {
        source_ = std::make_unique<RepositoryPackageSource>(root_, settings_);
        source_->setJournalOperation(operation_);
    }
}

bool IndexQuery::fetch(const QString& package, QString* error, bool reinstall, qint64* firstProgress)
{
    const RepositoryResult access = settings_.access();
    if (!access.ok()) {
        *error = access.message;
        return false;
    }
    openSource();
    QEventLoop loop;
    bool answered = false;
    bool ok = false;
    qint64 first = -1;
    const auto progress = [&first](qint64 received, qint64) {
        if (first < 0)
            first = received;
    };
    const auto done = [&](bool success, const QString& why) {
        answered = true;
        ok = success;
        *error = why;
        loop.quit();
    };
    if (reinstall)
        source_->reinstall(package, progress, done);
    else
        source_->fetch(package, progress, done);
    // The transfer is bounded by the client's connect and stall timeouts.
    if (!answered)
        loop.exec();
    if (firstProgress != nullptr)
        *firstProgress = first;
    return ok;
}

} // namespace ovrarepo
