// The network access manager of one repository source: every request it
// makes is decorated (RequestDecoration: User-Agent, and the bearer token
// for the repository's own origins), goes through the proxy ProxyChoice
// picks, and for https trusts the system's certificate authorities plus
// those of the `caBundle` setting (a private CA, or a TLS-inspecting proxy).
//
// create() reads the files the settings name (token, proxy credentials, CA
// bundle) once, and refuses settings it cannot honour, with the reason (a
// token file others may read, an unreadable bundle, ...): a private
// repository is never asked without its token, nor a network that needs a
// proxy asked directly. Thread contract: that of QNetworkAccessManager (the
// application thread); the proxy factory is asked from Qt's threads.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositoryResult.h"
#include "RepositorySettings.h"
#include "RequestDecoration.h"

#include <QNetworkAccessManager>
#include <QSslConfiguration>

#include <memory>

namespace ovrarepo {

class RepositoryNetwork : public QNetworkAccessManager {
    Q_OBJECT
public:
    // Null with `why` when the settings cannot be honoured.
    [[nodiscard]] static RepositoryNetwork* create(const RepositorySettings& settings, QObject* parent, RepositoryResult* why);

    // The certificates of a PEM file; false with `why` when it holds none or
    // cannot be read (at most 4 MiB are read).
    [[nodiscard]] static bool loadCaBundle(const QString& path, QList<QSslCertificate>* certificates, QString* why);

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    RepositoryNetwork(std::unique_ptr<RequestDecoration> decoration, const QSslConfiguration& tls, QObject* parent);

    std::unique_ptr<RequestDecoration> decoration_;
    QSslConfiguration tls_;
};

} // namespace ovrarepo
