/*
 * Turns the repository settings into a ready network manager, then prepares each request that
 * passes through it. create() reads the token, the proxy credentials and the CA bundle first and
 * builds the manager last, so a refusal returns null with a reason and leaves no manager behind.
 * The origins, the token and the TLS configuration are fixed at that point; createRequest()
 * applies them to a copy of the request without reading a file again.
 */
#include "RepositoryNetwork.h"

#include "ProxyChoice.h"

#include <QFile>
#include <QNetworkRequest>
#include <QSslCertificate>

namespace ovrarepo {
namespace {

constexpr qint64 kMaxBundleBytes = 4 << 20;

RepositoryResult invalid(const QString& why) { return RepositoryResult::failure(RepositoryError::InvalidSettings, why); }

} // namespace

bool RepositoryNetwork::loadCaBundle(const QString& path, QList<QSslCertificate>* certificates, QString* why)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("Cannot read the CA bundle %1: %2.").arg(path, f.errorString());
        return false;
    }
    // One byte past the limit is asked for, so a file of exactly 4194304 bytes passes while a
    // longer one is refused instead of being cut off in the middle of a certificate.
    const QByteArray pem = f.read(kMaxBundleBytes + 1);
    if (pem.size() > kMaxBundleBytes) {
        *why = QStringLiteral("The CA bundle %1 is larger than %2 bytes.").arg(path).arg(kMaxBundleBytes);
        return false;
    }
    const QList<QSslCertificate> certs = QSslCertificate::fromData(pem, QSsl::Pem);
    if (certs.isEmpty()) {
        *why = QStringLiteral("The CA bundle %1 holds no PEM certificate.").arg(path);
        return false;
    }
    *certificates = certs;
    return true;
}

RepositoryNetwork* RepositoryNetwork::create(const RepositorySettings& settings, QObject* parent, RepositoryResult* why)
{
    *why = RepositoryResult::success();
    std::shared_ptr<const Secret> token;
    if (!settings.tokenFile.isEmpty()) {
        auto secret = std::make_shared<Secret>();
        *why = SecretFile::read(settings.tokenFile, "token file", secret.get());
        if (!why->ok()) {
            why->message.prepend(QStringLiteral("[repository] tokenFile: "));
            return nullptr;
        }
        token = std::move(secret);
    }
    QString user, password;
    if (!settings.proxyCredentialsFile.isEmpty()) {
        Secret credentials;
        *why = SecretFile::read(settings.proxyCredentialsFile, "proxy credentials file", &credentials);
        if (!why->ok()) {
            why->message.prepend(QStringLiteral("[repository] proxyCredentialsFile: "));
            return nullptr;
        }
        const int colon = credentials.bytes().indexOf(':');
        // No colon gives -1 and a leading one gives 0, so a missing separator and an empty user
        // name are both refused. The first colon splits: "bot:x:y" is user bot with password x:y,
        // and "bot:" has an empty password.
        if (colon <= 0) {
            *why = invalid(QStringLiteral("The proxy credentials file %1 must hold one line \"user:password\".").arg(settings.proxyCredentialsFile));
            return nullptr;
        }
        user = QString::fromUtf8(credentials.bytes().left(colon));
        password = QString::fromUtf8(credentials.bytes().mid(colon + 1));
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!settings.caBundle.isEmpty()) {
        QList<QSslCertificate> extra;
        QString text;
        if (!loadCaBundle(settings.caBundle, &extra, &text)) {
            *why = invalid(QStringLiteral("[repository] caBundle: ") + text);
            return nullptr;
        }
        // Setting the list ends Qt's loading of the system's roots on demand,
        // so they are named here in full.
        tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    }
    // The repository's own URL and its mirrors are the origins the decoration knows. Without a
    // tokenFile the token pointer passed along is null.
    QVector<QUrl> origins{settings.url};
    origins += settings.mirrors;
    auto* nam = new RepositoryNetwork(std::make_unique<RequestDecoration>(origins, std::move(token)), tls, parent);
    // The manager owns its factory.
    nam->setProxyFactory(new ProxyChoice(settings.proxyMode, settings.proxyUrl, user, password));
    return nam;
}

RepositoryNetwork::RepositoryNetwork(std::unique_ptr<RequestDecoration> decoration, const QSslConfiguration& tls, QObject* parent)
    : QNetworkAccessManager(parent), decoration_(std::move(decoration)), tls_(tls)
{
    // Redirects are followed by UrlFetch, one request at a time, so that
    // each hop is decorated for its own origin.
    setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QNetworkReply* RepositoryNetwork::createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData)
{
    QNetworkRequest req(request);
    // In Qt a null value removes a raw header, so an Authorization header from the caller is gone
    // before decorate() may add one; the other order would strip the token.
    req.setRawHeader("Authorization", QByteArray()); // only ever set here, for the origin it is meant for
    decoration_->decorate(&req);
    if (req.url().scheme() == QLatin1String("https"))
        req.setSslConfiguration(tls_);
    return QNetworkAccessManager::createRequest(op, req, outgoingData);
}

} // namespace ovrarepo
