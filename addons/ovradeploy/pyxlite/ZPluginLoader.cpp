#include "host/ZPluginLoader.h"

#include "host/ZPackageSource.h"
#include "host/zpluginconfig.h"
#include "zpluginconfig_p.h"

#include <QMetaObject>
#include <QPointer>

#include <atomic>

namespace {

std::atomic<int> g_created{0};
std::atomic<int> g_alive{0};

// How messages name the package: its title, with the package name beside a
// title that differs from it.
QString describe(const QString& package, const QString& title)
{
    if (title.isEmpty() || title == package)
        return package;
    return QStringLiteral("%1 (%2)").arg(title, package);
}

} // namespace

ZPluginLoader::ZPluginLoader(QObject* parent, const QString& package, const QString& title)
    : QObject(parent), package_(package), title_(title)
{
    g_created.fetch_add(1, std::memory_order_relaxed);
    g_alive.fetch_add(1, std::memory_order_relaxed);
}

ZPluginLoader::~ZPluginLoader()
{
    g_alive.fetch_sub(1, std::memory_order_relaxed);
}

void ZPluginLoader::load(LoadMode mode)
{
    OVRA_CHECK_THREAD(applicationThread_);
    if (running_)
        return;
    running_ = true;
    dirPath_.clear();
    error_.clear();

    if (!zpluginconfig::isValidPackageName(package_)) {
        answerLater(QStringLiteral("package %1 has an invalid name").arg(describe(package_, title_)));
        return;
    }
    ZPackageSource* source = mode == InstalledOnly ? nullptr : zpluginconfig::packageSource();
    if (!source) {
        // Checked when the answer is given, so it tells the state of that moment.
        QMetaObject::invokeMethod(this, [this] { answerInstalledOnly(); }, Qt::QueuedConnection);
        return;
    }
    // The source may call back after this loader is gone; the guard makes
    // that a no-op.
    const QPointer<ZPluginLoader> self(this);
    source->fetch(
        package_,
        [self](qint64 received, qint64 total) {
            if (self)
                emit self->downloadProgress(received, total);
        },
        [self](bool ok, const QString& error) {
            if (self)
                self->finish(ok, error);
        });
}

QString ZPluginLoader::pluginDirPath() const
{
    OVRA_CHECK_THREAD(applicationThread_);
    return dirPath_;
}

QString ZPluginLoader::errorString() const
{
    OVRA_CHECK_THREAD(applicationThread_);
    return error_;
}

QString ZPluginLoader::packageName() const { return package_; }
QString ZPluginLoader::title() const { return title_.isEmpty() ? package_ : title_; }

int ZPluginLoader::instancesCreated() { return g_created.load(std::memory_order_relaxed); }
int ZPluginLoader::instancesAlive() { return g_alive.load(std::memory_order_relaxed); }

void ZPluginLoader::finish(bool ok, const QString& error)
{
    if (!ok) {
        complete(QString(), error.isEmpty() ? QStringLiteral("fetching package %1 failed").arg(describe(package_, title_)) : error);
        return;
    }
    // The source's success means the folder is present and current; the
    // folder is not tested again here, since the loader's callers test it
    // after every answer and decide by that.
    complete(zpluginconfig::getPluginResourcePath(package_, QString()), QString());
}

void ZPluginLoader::answerLater(const QString& error)
{
    // Deleting the loader discards the posted call with it.
    QMetaObject::invokeMethod(this, [this, error] { complete(QString(), error); }, Qt::QueuedConnection);
}

void ZPluginLoader::answerInstalledOnly()
{
    const QString dir = zpluginconfig::getPluginResourcePath(package_, QString());
    if (zpluginconfig::detail::isFolder(dir))
        complete(dir, QString());
    else
        complete(QString(), QStringLiteral("package %1 is not installed").arg(describe(package_, title_)));
}

void ZPluginLoader::complete(const QString& dirPath, const QString& error)
{
    OVRA_CHECK_THREAD(applicationThread_);
    running_ = false;
    dirPath_ = dirPath;
    error_ = error;
    if (error_.isEmpty())
        emit pluginLoadSuccess();
    else
        emit pluginLoadFailed();
}
