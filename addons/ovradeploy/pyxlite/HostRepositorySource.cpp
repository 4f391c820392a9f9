#include "HostRepositorySource.h"

#include "host/ZPluginsSettings.h"
#include "host/zpluginconfig.h"
#include "repository/core/RepositoryLog.h"
#include "repository/RepositoryPackageSource.h"
#include "sync/OvraMutexLocker.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>

#include <limits>

namespace ovrarepo {
namespace {

Q_LOGGING_CATEGORY(lcHostRepository, "ovra.host.repository")

OvraMutex g_mutex;
QPointer<RepositoryPackageSource> g_source OVRA_GUARDED_BY(g_mutex);
bool g_settingsRead OVRA_GUARDED_BY(g_mutex) = false; // the settings were read and named no repository

qint64 readInt64(const QSettings& s, const char* key, qint64 fallback, qint64 min, qint64 max)
{
    const QVariant value = s.value(QLatin1String(key));
    bool ok = false;
    const qint64 v = value.toLongLong(&ok);
    if (ok && v >= min && v <= max)
        return v;
    if (value.isValid())
        qCDebug(ovrarepo::lcRepository) << "repository setting" << key << "=" << value.toString()
                                        << "is out of range; the default" << fallback << "stays";
    return fallback;
}

int readInt(const QSettings& s, const char* key, int fallback, int min, int max)
{
    return static_cast<int>(readInt64(s, key, fallback, min, max));
}

// A setting as text: QSettings reads an unquoted value with commas as a list.
QString textOf(const QVariant& v)
{
    return v.type() == QVariant::StringList ? v.toStringList().join(QLatin1Char(',')) : v.toString();
}

void retire(RepositoryPackageSource* source)
{
    if (source->fetchesInFlight() == 0)
        source->deleteLater();
    else
        QObject::connect(source, &RepositoryPackageSource::idle, source, &QObject::deleteLater);
}

} // namespace

ZPackageSource* hostRepositorySource()
{
    OvraMutexLocker lock(g_mutex);
    if (g_source)
        return g_source.data();
    QCoreApplication* app = QCoreApplication::instance();
    if (g_settingsRead || app == nullptr || QThread::currentThread() != app->thread())
        return nullptr;
    const RepositorySettings settings = hostRepositorySettings();
    g_settingsRead = true;
    if (!settings.isUsable()) {
        if (!settings.url.isEmpty() || !settings.publicKeys.isEmpty())
            qCDebug(lcRepository) << "the host settings name no usable repository (url" << settings.url.toString()
                                  << "," << settings.publicKeys.size() << "usable keys)";
        return nullptr;
    }
    // A child of the application, so that it goes with it; its network is
    // closed earlier in the application's destructor (RepositoryPackageSource.h).
    g_source = new RepositoryPackageSource(zpluginconfig::pluginRootPath(), settings, app);
    return g_source.data();
}

void dropHostRepositorySource()
{
    OvraMutexLocker lock(g_mutex);
    g_settingsRead = false;
    RepositoryPackageSource* source = g_source.data();
    g_source = nullptr;
    if (source == nullptr)
        return;
    if (QThread::currentThread() == source->thread())
        retire(source);
    else
        QMetaObject::invokeMethod(source, [source] { retire(source); }, Qt::QueuedConnection);
}

RepositorySettings hostRepositorySettings()
{
    RepositorySettings out;
    out.isValidPackageName = &zpluginconfig::isValidPackageName;
    zrt::ZPluginsSettings s(QSettings::UserScope);
    s.beginGroup(QStringLiteral("repository"));
    out.url = QUrl(s.value(QStringLiteral("url")).toString().trimmed(), QUrl::StrictMode);
    (void)RepositorySettings::parsePublicKeys(textOf(s.value(QStringLiteral("publicKey"))), &out.publicKeys);
    out.indexMaxAgeSeconds = readInt(s, "indexMaxAge", out.indexMaxAgeSeconds, 0, 7 * 24 * 3600);
    out.connectTimeoutMs = readInt(s, "connectTimeout", out.connectTimeoutMs, 1, 3600 * 1000);
    out.stallTimeoutMs = readInt(s, "stallTimeout", out.stallTimeoutMs, 1, 3600 * 1000);
    out.lockTimeoutMs = readInt(s, "lockTimeout", out.lockTimeoutMs, 1, 24 * 3600 * 1000);
    out.maxAttempts = readInt(s, "retryAttempts", out.maxAttempts, 1, 10);
    out.retryDelayMs = readInt(s, "retryDelay", out.retryDelayMs, 0, 60 * 1000);
    out.retryAfterCapMs = readInt(s, "retryAfterCap", out.retryAfterCapMs, 0, 3600 * 1000);
    out.maxUnpackedBytes = readInt64(s, "maxUnpackedBytes", out.maxUnpackedBytes, 0, std::numeric_limits<qint64>::max());
    out.parallelConnections = readInt(s, "parallelConnections", out.parallelConnections, 1, 16);
    out.maxBytesPerSecond = readInt64(s, "maxBytesPerSecond", out.maxBytesPerSecond, 0, std::numeric_limits<qint64>::max());
    out.minBytesPerSecond = readInt64(s, "minBytesPerSecond", out.minBytesPerSecond, 0, std::numeric_limits<qint64>::max());
    out.tokenFile = s.value(QStringLiteral("tokenFile")).toString().trimmed();
    out.proxyCredentialsFile = s.value(QStringLiteral("proxyCredentialsFile")).toString().trimmed();
    out.caBundle = s.value(QStringLiteral("caBundle")).toString().trimmed();
    // A setting that is there but wrong makes the repository unusable, with
    // the reason: mirrors or a proxy silently dropped would be worse.
    QString why;
    if (!RepositorySettings::parseMirrors(textOf(s.value(QStringLiteral("mirrors"))), &out.mirrors, &why))
        out.problem = why;
    else if (!ProxyChoice::parseSetting(s.value(QStringLiteral("proxy")).toString(), &out.proxyMode, &out.proxyUrl, &why))
        out.problem = why;
    const QString policy = s.value(QStringLiteral("updatePolicy")).toString().trimmed();
    if (policy == QLatin1String("keep-installed"))
        out.updatePolicy = UpdatePolicy::KeepInstalled;
    else if (!policy.isEmpty() && policy != QLatin1String("latest"))
        qCWarning(lcHostRepository) << "unknown [repository] updatePolicy" << policy << "- using latest";
    // Only a throw-away root may do without: a power cut could leave its
    // packages recorded as installed over empty files.
    const QString durable = s.value(QStringLiteral("durableInstall")).toString().trimmed();
    if (durable == QLatin1String("false"))
        out.durability = Durability::Off;
    else if (!durable.isEmpty() && durable != QLatin1String("true"))
        qCWarning(lcHostRepository) << "unknown [repository] durableInstall" << durable << "- installs stay durable";
    s.endGroup();
    return out;
}

} // namespace ovrarepo
