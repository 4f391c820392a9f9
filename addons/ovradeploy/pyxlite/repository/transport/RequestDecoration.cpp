/*
 * Reduces each http or https repository url to its scheme, host and port once, in the constructor,
 * and looks a request's url up in that list before the token is added. Both sides go through
 * originOf, so they are compared in the same form.
 */
#include "RequestDecoration.h"

#include <QNetworkRequest>

#ifndef OVRA_VERSION
#error "OVRA_VERSION is set by the build"
#endif

namespace ovrarepo {

RequestDecoration::RequestDecoration(const QVector<QUrl>& repositoryUrls, std::shared_ptr<const Secret> token)
    : token_(std::move(token))
{
    for (const QUrl& url : repositoryUrls) {
        // Other urls, such as a local folder's, give no origin, so they never let a token out.
        if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
            origins_.append(originOf(url));
    }
}

RequestDecoration::Origin RequestDecoration::originOf(const QUrl& url)
{
    Origin o;
    o.scheme = url.scheme().toLower();
    o.host = url.host(QUrl::FullyEncoded).toLower();
    // The default port is filled in, so an https url without a port equals one with port 443,
    // while port 8443 is another origin.
    o.port = url.port(o.scheme == QLatin1String("https") ? 443 : 80);
    return o;
}

bool RequestDecoration::isRepositoryOrigin(const QUrl& url) const
{
    const Origin o = originOf(url);
    for (const Origin& mine : origins_) {
        if (mine.scheme == o.scheme && mine.host == o.host && mine.port == o.port)
            return true;
    }
    return false;
}

void RequestDecoration::decorate(QNetworkRequest* request) const
{
    request->setHeader(QNetworkRequest::UserAgentHeader, userAgent());
    if (hasToken() && isRepositoryOrigin(request->url()))
        request->setRawHeader("Authorization", "Bearer " + token_->bytes());
}

QByteArray RequestDecoration::userAgent()
{
    return QByteArrayLiteral("ovra-repository/" OVRA_VERSION " (ovramodelmanager)");
}

} // namespace ovrarepo
