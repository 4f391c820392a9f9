// What every HTTP request of the repository client carries besides what the
// transfer itself needs: a User-Agent naming the component and its version,
// and, for a private repository, "Authorization: Bearer <token>" — only to
// the repository's own origins (scheme, host and port of its url and of its
// mirrors). Redirects are followed one request at a time (UrlFetch), so a
// redirect to any other host or port is asked without the token.
//
// Immutable after construction; any thread. The token is never printed.
#pragma once

#include "RepositoryGlobal.h"
#include "SecretFile.h"

#include <QByteArray>
#include <QUrl>
#include <QVector>

#include <memory>

class QNetworkRequest;

namespace ovrarepo {

class RequestDecoration {
public:
    // `token` may be null (a public repository).
    RequestDecoration(const QVector<QUrl>& repositoryUrls, std::shared_ptr<const Secret> token);

    // Sets the User-Agent, and the token when `request`'s url is one of the
    // repository's origins.
    void decorate(QNetworkRequest* request) const;
    [[nodiscard]] bool isRepositoryOrigin(const QUrl& url) const;
    bool hasToken() const { return token_ != nullptr && !token_->isEmpty(); }

    // "ovra-repository/<version> (ovramodelmanager)".
    [[nodiscard]] static QByteArray userAgent();

private:
    struct Origin {
        QString scheme;
        QString host;
        int port = -1;
    };
    [[nodiscard]] static Origin originOf(const QUrl& url);

    QVector<Origin> origins_;
    std::shared_ptr<const Secret> token_;
};

} // namespace ovrarepo
