#include "HostRepositorySource.h"

#include "host/ZPluginsSettings.h"
#include "host/zpluginconfig.h"
#include "repository/core/RepositoryLog.h"
#include "repository/RepositoryPackageSource.h"
#include "repository/transport/RepositorySettingKeys.h"
#include "sync/OvraMutexLocker.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>


namespace ovrarepo {
namespace {

Q_LOGGING_CATEGORY(lcHostRepository, "ovra.host.repository")

OvraMutex g_mutex;
QPointer<RepositoryPackageSource> g_source OVRA_GUARDED_BY(g_mutex);
bool g_settingsRead OVRA_GUARDED_BY(g_mutex) = false; // the settings were read and named no repository

// An integer key in its range, else its default stays (the value logged).
void readInteger(const QVariant& value, const RepositorySettingKey& key, RepositorySettings* out)
{
    bool ok = false;
    const qint64 v = value.toLongLong(&ok);
    if (ok && v >= key.min && v <= key.max) {
        if (key.intField)
            out->*key.intField = static_cast<int>(v);
        else
            out->*key.int64Field = v;
    } else if (value.isValid()) {
        qCDebug(ovrarepo::lcRepository) << "repository setting" << key.key << "=" << value.toString()
                                        << "is out of range; the default" << integerDefault(key).toLongLong() << "stays";
    }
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
    for (const RepositorySettingKey& key : repositorySettingKeys()) {
        const QVariant value = s.value(QLatin1String(key.key));
        switch (key.kind) {
        case RepositorySettingKey::Kind::Text:
            out.*key.textField = value.toString().trimmed();
            break;
        case RepositorySettingKey::Kind::Integer:
            readInteger(value, key, &out);
            break;
        case RepositorySettingKey::Kind::Parsed: {
            // A setting that is there but wrong makes the repository
            // unusable, with the first such reason.
            QString why;
            const RepositorySettingKey::Parse read = key.parse(value, &out, &why);
            if (read == RepositorySettingKey::Parse::Unusable && out.problem.isEmpty())
                out.problem = why;
            else if (read == RepositorySettingKey::Parse::Defaulted)
                qCWarning(lcHostRepository).noquote() << why;
            break;
        }
        }
    }
    s.endGroup();
    return out;
}

} // namespace ovrarepo
