#include "host/zpluginconfig.h"

#include "host/ZPluginsSettings.h"
#include "sync/OvraMutexLocker.h"
#include "zpluginconfig_p.h"

#include "HostRepositorySource.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QStringBuilder>

#include <algorithm>
#include <atomic>

namespace zpluginconfig {
namespace {

Q_LOGGING_CATEGORY(lcPluginConfig, "ovra.host.config")

// The plug-in root is read once per generation and then served from a copy
// that each thread keeps for itself: a path query costs one atomic load of the
// generation (a shared read, no write) and touches only the calling thread's
// strings, so concurrent queries never contend on a lock or a reference count.
// reloadSettings() bumps the generation; every thread refreshes its copy from
// the shared one on its next query.

// Root with a trailing '/' (the root alone when it already ends in one, as
// "/" does), so that a package's path is one concatenation.
QString prefixOf(const QString& root)
{
    return root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
}

struct RootSetting {
    QString root;    // absolute and clean; unreachablePath() when refused
    QString problem; // why the setting was refused, or empty
};

// A root that is not absolute would be resolved against whatever folder the
// host happens to run in ("~" is not expanded either: "~/x" is the folder
// "~" there), so packages would land, and be looked for, somewhere else on
// every start. Such a setting is refused, and nothing is installed or found
// until it is written absolute.
RootSetting readRootFromSettings()
{
    QString root;
    {
        zrt::ZPluginsSettings settings(QSettings::UserScope);
        root = settings.value(QStringLiteral("plugins/root")).toString();
    }
    if (root.isEmpty())
        root = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1String("/ovra/plugins");
    else if (!QDir::isAbsolutePath(root)) {
        RootSetting refused{detail::unreachablePath(),
                            QStringLiteral("the setting [plugins] root=%1 in %2 is not an absolute path%3; write it "
                                           "absolute (nothing is installed or found until then)")
                                .arg(root, zrt::ZPluginsSettings::settingsFilePath(QSettings::UserScope),
                                     root.startsWith(QLatin1Char('~')) ? QStringLiteral(" (~ is not expanded)")
                                                                       : QString())};
        qCWarning(lcPluginConfig).noquote() << refused.problem;
        return refused;
    }
    return RootSetting{QDir::cleanPath(QFileInfo(root).absoluteFilePath()), QString()};
}

struct SharedRoot {
    OvraMutex mutex;
    bool loaded OVRA_GUARDED_BY(mutex) = false;
    QString root OVRA_GUARDED_BY(mutex);
    QString problem OVRA_GUARDED_BY(mutex);
};

SharedRoot& sharedRoot()
{
    static SharedRoot shared;
    return shared;
}

// Changes only while sharedRoot().mutex is held. Starts above any thread's
// initial 0, so a thread's first query always refreshes.
std::atomic<quint64> g_generation{1};

struct LocalRoot {
    quint64 generation = 0;
    QString root;
    QString prefix;
};

thread_local LocalRoot t_root;

void refresh(LocalRoot& local)
{
    SharedRoot& shared = sharedRoot();
    OvraMutexLocker lock(shared.mutex);
    if (!shared.loaded) {
        RootSetting setting = readRootFromSettings();
        shared.root = setting.root;
        shared.problem = setting.problem;
        shared.loaded = true;
    }
    // Deep copies, so that threads never share a string's reference count.
    local.root = QString(shared.root.constData(), shared.root.size());
    local.prefix = prefixOf(local.root);
    local.generation = g_generation.load(std::memory_order_relaxed);
}

const LocalRoot& localRoot()
{
    LocalRoot& local = t_root;
    if (local.generation != g_generation.load(std::memory_order_acquire))
        refresh(local);
    return local;
}

// ASCII characters that stand for themselves in a name: printable, not '/'
// or '\\'.
constexpr struct PlainAsciiTable {
    bool allowed[0x80];
    constexpr PlainAsciiTable() : allowed()
    {
        for (int c = 0x20; c < 0x7F; ++c)
            allowed[c] = c != '/' && c != '\\';
    }
    constexpr bool operator[](ushort c) const { return allowed[c]; }
} kPlainAscii;

// One path component: a name that names a single entry inside its folder.
// Names starting with '.' are reserved for the loader's own files in the root
// (partial downloads, staging folders, records); "." and ".." are among them.
bool isValidName(const QChar* name, int size)
{
    if (size == 0 || name[0] == QLatin1Char('.'))
        return false;
    // The usual name is printable ASCII without separators, one UTF-8 byte a
    // character: one table look-up each. Anything else takes the full rules.
    int plain = 0;
    while (plain < size && name[plain].unicode() < 0x80 && kPlainAscii[name[plain].unicode()])
        ++plain;
    if (plain == size)
        return size <= 255;
    int utf8Bytes = 0;
    for (int i = 0; i < size; ++i) {
        const ushort c = name[i].unicode();
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
            return false;
        if (c < 0x80) {
            utf8Bytes += 1;
        } else if (c < 0x800) {
            utf8Bytes += 2;
        } else if (QChar::isHighSurrogate(c)) {
            // An unpaired surrogate has no UTF-8 form, so no file name.
            if (i + 1 >= size || !QChar::isLowSurrogate(name[i + 1].unicode()))
                return false;
            utf8Bytes += 4;
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return false;
        } else {
            utf8Bytes += 3;
        }
        if (utf8Bytes > 255) // the common file-name limit
            return false;
    }
    return true;
}

// A relative path made only of valid names: it cannot leave its package.
bool isValidSubPath(const QString& subPath)
{
    const QChar* data = subPath.constData();
    const int size = subPath.size();
    int start = 0;
    for (int i = 0; i <= size; ++i) {
        if (i == size || data[i] == QLatin1Char('/')) {
            if (!isValidName(data + start, i - start))
                return false;
            start = i + 1;
        }
    }
    return true;
}

} // namespace

QString pluginRootPath()
{
    return localRoot().root;
}

QString pluginRootProblem()
{
    (void)localRoot(); // reads the settings when no thread has yet
    SharedRoot& shared = sharedRoot();
    OvraMutexLocker lock(shared.mutex);
    return QString(shared.problem.constData(), shared.problem.size());
}

void reloadSettings()
{
    // The repository source was built from the settings too.
    ovrarepo::dropHostRepositorySource();
    SharedRoot& shared = sharedRoot();
    OvraMutexLocker lock(shared.mutex);
    shared.loaded = false;
    shared.root.clear();
    shared.problem.clear();
    g_generation.fetch_add(1, std::memory_order_release);
}

bool isValidPackageName(const QString& package)
{
    return isValidName(package.constData(), package.size());
}

QString getPluginResourcePath(const QString& package, const QString& subPath)
{
    if (!isValidPackageName(package) || (!subPath.isEmpty() && !isValidSubPath(subPath)))
        return detail::unreachablePath();
    const QString& prefix = localRoot().prefix;
    if (subPath.isEmpty()) {
        // One block of the exact size (prefix % package would copy the
        // prefix and then grow it).
        QString path(prefix.size() + package.size(), Qt::Uninitialized);
        QChar* out = path.data();
        std::copy(prefix.constData(), prefix.constData() + prefix.size(), out);
        std::copy(package.constData(), package.constData() + package.size(), out + prefix.size());
        return path;
    }
    return prefix % package % QLatin1Char('/') % subPath;
}

} // namespace zpluginconfig
