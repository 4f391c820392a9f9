#include "HostRepositorySource.h"

#include "host/ZPluginsSettings.h"
#include "host/zpluginconfig.h"
#include "repository/core/RepositoryLog.h"
#include "repository/RepositoryPackageSource.h"
#include "sync/OvraMutexLocker.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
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

// Why the settings file is not INI, or empty when it is (or is not there):
// every line is blank, a comment, a [section], a key=value or the rest of a
// value continued with a backslash. QSettings reads almost anything as some
// INI, which would leave a garbled file silently meaning "nothing set".
QString iniProblem(const QString& path)
{
    constexpr qint64 kMaxSettingsBytes = 1 << 20;
    QFile f(path);
    if (!f.exists())
        return QString();
    if (!f.open(QIODevice::ReadOnly))
        return f.errorString();
    if (f.size() > kMaxSettingsBytes)
        return QStringLiteral("it is larger than %1 bytes").arg(kMaxSettingsBytes);
    const QList<QByteArray> lines = f.readAll().split('\n');
    bool continued = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const bool wasContinued = continued;
        continued = line.endsWith('\\');
        if (wasContinued || line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[') ? !line.endsWith(']') : !line.contains('='))
            return QStringLiteral("line %1 is neither a [section] nor a key=value").arg(i + 1);
    }
    return QString();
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
    // Settings that name a repository wrongly still make a source: it
    // refuses every fetch with the reason (RepositorySettings::access()),
    // where no source would only say that none is configured.
    if (!settings.isConfigured())
        return nullptr;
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
    const QString file = zrt::ZPluginsSettings::settingsFilePath(QSettings::UserScope);
    const bool named = !qEnvironmentVariable("OVRA_SETTINGS").isEmpty();
    const auto refuse = [&out](const QString& key, const QString& why) {
        if (out.problem.isEmpty()) {
            out.problemKey = key;
            out.problem = why;
        }
    };
    // A file the environment names must be there: settings silently empty
    // would look like "no repository" and hide the typo.
    if (named && !QFileInfo::exists(file))
        refuse(QString(), QStringLiteral("settings file %1 (from OVRA_SETTINGS) does not exist").arg(file));
    const QString notIni = iniProblem(file);
    if (!notIni.isEmpty())
        refuse(QString(), QStringLiteral("settings file %1 cannot be parsed as an INI file: %2").arg(file, notIni));
    zrt::ZPluginsSettings s(QSettings::UserScope);
    if (notIni.isEmpty() && s.status() != QSettings::NoError)
        refuse(QString(), QStringLiteral("settings file %1 cannot be read").arg(file));
    s.beginGroup(QStringLiteral("repository"));
    const QString urlText = s.value(QStringLiteral("url")).toString().trimmed();
    out.url = QUrl(urlText, QUrl::StrictMode);
    if (!urlText.isEmpty() && !RepositorySettings::isRepositoryUrl(out.url))
        refuse(QStringLiteral("url"), QStringLiteral("[repository] url=%1 is not a file:, http: or https: URL")
                                          .arg(RepositorySettings::withoutCredentials(urlText)));
    else if (!urlText.isEmpty() && !out.url.userInfo().isEmpty())
        refuse(QStringLiteral("url"), QStringLiteral("[repository] url=%1 must not hold credentials; a private "
                                                     "repository's token goes in the file tokenFile names")
                                          .arg(RepositorySettings::withoutCredentials(urlText)));
    const QString keyText = textOf(s.value(QStringLiteral("publicKey"))).trimmed();
    QString why;
    if (!keyText.isEmpty() && !RepositorySettings::parsePublicKeys(keyText, &out.publicKeys, &why))
        refuse(QStringLiteral("publicKey"), QStringLiteral("[repository] publicKey: %1").arg(why));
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
    if (!RepositorySettings::parseMirrors(textOf(s.value(QStringLiteral("mirrors"))), &out.mirrors, &why))
        refuse(QStringLiteral("mirrors"), QStringLiteral("[repository] mirrors: %1").arg(why));
    const QString proxyText = s.value(QStringLiteral("proxy")).toString();
    if (!ProxyChoice::parseSetting(proxyText, &out.proxyMode, &out.proxyUrl, &why)) {
        // Whatever was read is not what the host wrote: nothing is asked
        // until the setting is mended, and never past the proxy.
        out.proxyMode = ProxyChoice::Mode::None;
        refuse(QStringLiteral("proxy"), QStringLiteral("[repository] proxy=%1: %2")
                                            .arg(RepositorySettings::withoutCredentials(proxyText.trimmed()), why));
    }
    const QString policy = s.value(QStringLiteral("updatePolicy")).toString().trimmed();
    if (policy == QLatin1String("keep-installed"))
        out.updatePolicy = UpdatePolicy::KeepInstalled;
    else if (!policy.isEmpty() && policy != QLatin1String("latest"))
        qCWarning(lcHostRepository) << "unknown [repository] updatePolicy" << policy << "- using latest";
    s.endGroup();
    return out;
}

} // namespace ovrarepo
