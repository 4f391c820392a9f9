#include "IndexQuery.h"

#include "HostRepositorySource.h"
#include "repository/RepositoryPackageSource.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QTimer>

namespace {

// The index fetch has the transport's own time limits and retries; this only
// keeps a wedged answer from holding the tool for ever.
constexpr int kIndexGuardMs = 10 * 60 * 1000;

ovrarepo::RepositoryResult noRepository()
{
    return ovrarepo::RepositoryResult::failure(
        ovrarepo::RepositoryError::InvalidSettings,
        QStringLiteral("no repository is configured (the host settings need [repository] url and publicKey)"));
}

} // namespace

IndexQuery::IndexQuery(const QString& pluginRoot, ovrarepo::UpdatePolicy policy)
    : root_(pluginRoot), settings_(ovrarepo::hostRepositorySettings())
{
    settings_.updatePolicy = policy;
}

IndexQuery::~IndexQuery() = default;

ovrarepo::RepositoryResult IndexQuery::index(ovrarepo::IndexService::IndexPtr* out)
{
    if (!settings_.isUsable())
        return noRepository();
    QNetworkAccessManager nam;
    nam.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    ovrarepo::IndexService service(&nam, settings_, root_);
    QEventLoop loop;
    bool answered = false;
    ovrarepo::RepositoryResult result = ovrarepo::RepositoryResult::failure(
        ovrarepo::RepositoryError::Unreachable, QStringLiteral("the repository did not answer in time"));
    service.get([&](const ovrarepo::RepositoryResult& r, const ovrarepo::IndexService::IndexPtr& index) {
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

bool IndexQuery::fetch(const QString& package, QString* error)
{
    if (!settings_.isUsable()) {
        *error = noRepository().message;
        return false;
    }
    if (!source_)
        source_ = std::make_unique<ovrarepo::RepositoryPackageSource>(root_, settings_);
    QEventLoop loop;
    bool answered = false;
    bool ok = false;
    source_->fetch(package, nullptr, [&](bool success, const QString& why) {
        answered = true;
        ok = success;
        *error = why;
        loop.quit();
    });
    // The transfer is bounded by the client's connect and stall timeouts.
    if (!answered)
        loop.exec();
    return ok;
}
