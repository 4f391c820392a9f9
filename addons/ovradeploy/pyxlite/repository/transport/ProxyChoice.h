// Which proxy a repository request goes through: the `proxy` setting when it
// names one (an http:// or socks5:// URL, used for every request, loopback
// too) or "none" (direct); otherwise the environment's http_proxy,
// https_proxy and no_proxy (lower case first, then upper case), as command-
// line tools read them. From the environment, loopback hosts (localhost,
// 127.0.0.0/8, ::1) always go direct: a proxy cannot reach this machine's
// loopback. Proxy credentials come from the proxy URL of the environment or,
// for the setting, from a file (SecretFile) — never from a command line.
//
// no_proxy: a comma- or space-separated list of host names (each matching
// itself and its subdomains; a leading "." or "*." is the same), IP
// addresses, optionally with ":port", or "*" for every host.
//
// Immutable after construction; Qt asks it from its network threads.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QProcessEnvironment>
#include <QStringList>
#include <QUrl>

namespace ovrarepo {

class ProxyChoice : public QNetworkProxyFactory {
public:
    enum class Mode : int { Environment = 0, None = 1, Explicit = 2 };

    // Mode and URL from the setting's text: empty for the environment,
    // "none", or a proxy URL without user info (that belongs in the
    // credentials file). False with `why` for anything else.
    [[nodiscard]] static bool parseSetting(const QString& text, Mode* mode, QUrl* url, QString* why);

    // `user` and `password` apply to an explicit proxy only.
    ProxyChoice(Mode mode, const QUrl& explicitProxy, const QString& user, const QString& password,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;
    // The same for a url, for callers and tests.
    [[nodiscard]] QNetworkProxy proxyFor(const QUrl& url) const;

private:
    [[nodiscard]] bool bypassed(const QUrl& url) const;
    [[nodiscard]] static QNetworkProxy fromUrl(const QUrl& url);
    [[nodiscard]] static bool isLoopback(const QString& host);

    Mode mode_;
    QNetworkProxy explicit_;
    QNetworkProxy http_;  // from the environment; NoProxy when unset
    QNetworkProxy https_;
    QStringList noProxy_;
};

} // namespace ovrarepo
