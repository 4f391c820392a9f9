/*
 * Turns the proxy setting's text and the environment's variables into the one QNetworkProxy a
 * request URL gets. The text is parsed and checked first; the constructor then resolves everything
 * into stored proxies and a lower-cased bypass list, so later queries only read members. Qt's
 * queries go through the same URL lookup that callers can use directly, and the bypass list and
 * the loopback test count only when the proxies came from the environment.
 */
#include "ProxyChoice.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace ovrarepo {
namespace {

// The upper-case name is read whenever the lower-case one is unset or blank, so an empty
// http_proxy does not hide HTTP_PROXY.
QString firstOf(const QProcessEnvironment& env, const char* lower, const char* upper)
{
    const QString l = env.value(QLatin1String(lower)).trimmed();
    return l.isEmpty() ? env.value(QLatin1String(upper)).trimmed() : l;
}

// An environment proxy value, with or without a scheme ("proxy:3128").
QUrl environmentUrl(const QString& text)
{
    if (text.isEmpty())
        return QUrl();
    // Without the prefix, "proxy:3128" would parse as scheme "proxy" and path "3128", leaving no
    // host.
    return QUrl(text.contains(QLatin1String("://")) ? text : QStringLiteral("http://") + text, QUrl::StrictMode);
}

} // namespace

// `url` is always reset, but `mode` is written only on success and `why` only on failure.
bool ProxyChoice::parseSetting(const QString& text, Mode* mode, QUrl* url, QString* why)
{
    const QString t = text.trimmed();
    *url = QUrl();
    if (t.isEmpty()) {
        *mode = Mode::Environment;
        return true;
    }
    if (t.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) {
        *mode = Mode::None;
        return true;
    }
    const QUrl u(t, QUrl::StrictMode);
    const QString scheme = u.scheme().toLower();
    if (!u.isValid() || u.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("socks5"))
        || (!u.path().isEmpty() && u.path() != QLatin1String("/"))) {
        *why = QStringLiteral("The proxy setting must be \"none\" or a proxy URL such as http://proxy.example.org:3128.");
        return false;
    }
    if (!u.userInfo().isEmpty()) {
        *why = QStringLiteral("The proxy setting must not hold credentials; put them in the file proxyCredentialsFile names.");
        return false;
    }
    *mode = Mode::Explicit;
    *url = u;
    return true;
}

ProxyChoice::ProxyChoice(Mode mode, const QUrl& explicitProxy, const QString& user, const QString& password,
                         const QProcessEnvironment& environment)
    : mode_(mode)
{
    if (mode_ == Mode::Explicit) {
        explicit_ = fromUrl(explicitProxy);
        explicit_.setUser(user);
        explicit_.setPassword(password);
        return;
    }
    if (mode_ == Mode::None)
        return;
    http_ = fromUrl(environmentUrl(firstOf(environment, "http_proxy", "HTTP_PROXY")));
    https_ = fromUrl(environmentUrl(firstOf(environment, "https_proxy", "HTTPS_PROXY")));
    const QString list = firstOf(environment, "no_proxy", "NO_PROXY");
    for (const QString& entry : list.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts))
        noProxy_.append(entry.toLower());
}

// An invalid or hostless URL becomes NoProxy, so an unset variable means a direct connection. Any
// scheme but socks5 gives an HTTP proxy.
QNetworkProxy ProxyChoice::fromUrl(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    const bool socks = url.scheme().toLower() == QLatin1String("socks5");
    QNetworkProxy p(socks ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy, url.host(),
                    static_cast<quint16>(url.port(socks ? 1080 : 80)));
    if (!url.userName().isEmpty()) {
        // QNetworkProxy takes plain text, so percent escapes are undone: "p%40ss" becomes "p@ss".
        p.setUser(url.userName(QUrl::FullyDecoded));
        p.setPassword(url.password(QUrl::FullyDecoded));
    }
    return p;
}

bool ProxyChoice::isLoopback(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || host.endsWith(QLatin1String(".localhost"), Qt::CaseInsensitive))
        return true;
    // Parses literal addresses only, without a DNS lookup; any other name gives a null address.
    const QHostAddress a(host);
    return !a.isNull() && a.isLoopback();
}

bool ProxyChoice::bypassed(const QUrl& url) const
{
    const QString host = url.host().toLower();
    if (isLoopback(host))
        return true;
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    // A copy, because the port, brackets and leading dot are stripped below while the list stays
    // unchanged.
    for (QString entry : noProxy_) {
        if (entry == QLatin1String("*"))
            return true;
        int entryPort = -1;
        // "host:port", "[v6]:port"; a bare IPv6 address has colons too.
        const int colon = entry.lastIndexOf(QLatin1Char(':'));
        if (colon > 0 && entry.count(QLatin1Char(':')) == 1) {
            entryPort = entry.mid(colon + 1).toInt();
            entry.truncate(colon);
        } else if (entry.startsWith(QLatin1Char('[')) && entry.contains(QLatin1String("]:"))) {
            entryPort = entry.mid(entry.indexOf(QLatin1String("]:")) + 2).toInt();
            // For "[::1]:8080" the bracket is at index 4, so three characters from index 1 give
            // "::1".
            entry = entry.mid(1, entry.indexOf(QLatin1Char(']')) - 1);
        }
        entry.remove(QRegularExpression(QStringLiteral("^\\*?\\.")));
        entry.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
        if (entry.isEmpty() || (entryPort >= 0 && entryPort != port))
            continue;
        // The added dot keeps matches on label borders: "example.org" covers "a.example.org" but
        // not "myexample.org".
        if (host == entry || host.endsWith(QLatin1Char('.') + entry))
            return true;
    }
    return false;
}

QNetworkProxy ProxyChoice::proxyFor(const QUrl& url) const
{
    switch (mode_) {
    case Mode::Explicit:
        return explicit_;
    case Mode::None:
        return QNetworkProxy(QNetworkProxy::NoProxy);
    case Mode::Environment:
        break;
    }
    if (bypassed(url))
        return QNetworkProxy(QNetworkProxy::NoProxy);
    return url.scheme().toLower() == QLatin1String("https") ? https_ : http_;
}

// The list has one entry, so Qt gets no direct connection to fall back on when the proxy fails.
QList<QNetworkProxy> ProxyChoice::queryProxy(const QNetworkProxyQuery& query)
{
    return {proxyFor(query.url())};
}

} // namespace ovrarepo
