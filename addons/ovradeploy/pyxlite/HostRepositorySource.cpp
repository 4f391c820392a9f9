#include "HostRepositorySource.h"

#include "host/ZPluginsSettings.h"
#include "host/zpluginconfig.h"
#include "repository/core/RepositoryLog.h"
#include "repository/RepositoryPackageSource.h"
#include "repository/transport/RepositorySettingKeys.h"
#include "sync/OvraMutexLocker.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>

#include <atomic>


namespace ovrarepo {
namespace {

Q_LOGGING_CATEGORY(lcHostRepository, "ovra.host.repository")

OvraMutex g_mutex;
QPointer<RepositoryPackageSource> g_source OVRA_GUARDED_BY(g_mutex);
bool g_settingsRead OVRA_GUARDED_BY(g_mutex) = false; // the settings were read and named no repository
std::atomic<bool> g_ignoreConditions{false};

// A setting's text in a message: control characters and bytes beyond ASCII
// as %XX of their UTF-8, so that a settings file cannot write to the
// terminal through the message; '%' too, so that the form reads back.
QString escapedSettingText(const QString& text)
{
    QString out;
    for (const char c : text.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || byte == '%')
            out += QStringLiteral("%%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
        else
            out += QLatin1Char(c);
    }
    return out;
}

// An integer key: absent, its default; present, a whole number in its
// range, or the default stays and `problem` (when still empty) names the
// setting, so that the source refuses every fetch with it. A bound that
// guards the machine (maxUnpackedBytes) must never be raised to its default
// behind the user's back, nor any other value silently replaced.
void readInteger(const QVariant& value, const RepositorySettingKey& key, RepositorySettings* out)
{
    if (!value.isValid())
        return;
    bool ok = false;
    const qint64 v = value.toString().trimmed().toLongLong(&ok);
    if (ok && v >= key.min && v <= key.max) {
        if (key.intField)
            out->*key.intField = static_cast<int>(v);
        else
            out->*key.int64Field = v;
    } else if (out->problem.isEmpty()) {
        out->problem = QStringLiteral("The setting [repository] %1=%2 is not a whole number from %3 to %4.")
                       .arg(QLatin1String(key.key), escapedSettingText(value.toString()))
                       .arg(key.min)
                       .arg(key.max);
    }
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
    QByteArray bytes = f.readAll();
    if (bytes.startsWith("\xEF\xBB\xBF")) // a UTF-8 byte order mark, which QSettings reads past
        bytes.remove(0, 3);
    const QList<QByteArray> lines = bytes.split('\n');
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

// Both paths of dropHostRepositorySource() run this on the source's own thread. Without fetches
// the source goes once control returns to the event loop; otherwise it stays until it emits idle.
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

void ignoreDownloadConditionsInThisProcess() { g_ignoreConditions = true; }

void dropHostRepositorySource()
{
    OvraMutexLocker lock(g_mutex);
    g_settingsRead = false;
    RepositoryPackageSource* source = g_source.data();
    g_source = nullptr;
    if (source == nullptr)
        return;
    // The source is the context object of the queued call, so the lambda is discarded if the
    // source is destroyed before it runs.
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
            if (read == RepositorySettingKey::Parse::Unusable)
                refuse(QLatin1String(key.key), why);
            else if (read == RepositorySettingKey::Parse::Defaulted)
                qCWarning(lcHostRepository).noquote() << why;
            break;
        }
        }
    }
    s.endGroup();
    out.ignoreConditions = g_ignoreConditions.load();
    return out;
}

} // namespace ovrarepo
