#include "OvraResourceDownload.h"

#include "LoadHandOver.h"
#include "OvraMetaTypes.h"
#include "PathPointers.h"
#include "files/PathTests.h"
#include "sync/OvraMutex.h"
#include "sync/OvraMutexLocker.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaMethod>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <memory>

namespace ovra {

namespace {

QString fromUtf8(const std::string& text)
{
    // The bytes up to the first NUL, as a C string would end.
    return QString::fromUtf8(text.c_str());
}

// The loader's mode for a request's mode: only "installed only" forbids
// fetching; unknown values allow it.
ZPluginLoader::LoadMode loaderMode(OvraModelLoadMode mode)
{
    return mode == OvraModelLoadInstalledOnly ? ZPluginLoader::InstalledOnly : ZPluginLoader::FetchWhenMissing;
}

// Owns the download object for the rest of the process. Only an object that
// exists is remembered: a host may ask before it has made its application
// object, and every request after that must still find the service.
struct DownloadHolder {
    OvraMutex mutex;
    std::atomic<OvraResourceDownload*> published{nullptr};
    std::unique_ptr<OvraResourceDownload> object; // guarded by mutex
    // Made and connected before `object` is published, read only after
    // `published` was seen set; deleted before the object.
    std::unique_ptr<LoadHandOver> handOver;
    ~DownloadHolder() { handOver.reset(); }
};

DownloadHolder& downloadHolder()
{
    static DownloadHolder holder;
    return holder;
}

} // namespace

OvraResourceDownload* OvraResourceDownload::instance()
{
    DownloadHolder& holder = downloadHolder();
    if (OvraResourceDownload* made = holder.published.load(std::memory_order_acquire))
        return made;
    OvraMutexLocker lock(holder.mutex);
    if (!holder.object) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return nullptr; // asked again next time
        holder.object.reset(new OvraResourceDownload());
        holder.object->moveToThread(app->thread());
        holder.handOver = std::make_unique<LoadHandOver>(holder.object.get());
        holder.handOver->moveToThread(app->thread());
        holder.published.store(holder.object.get(), std::memory_order_release);
    }
    return holder.object.get();
}

OvraResourceDownload::OvraResourceDownload()
    : QObject(nullptr), endContext_(new QObject(this))
{
    OvraMetaTypes::registerResultTypes();
}

// Entries go without an answer; loaders still at work are left to themselves.
OvraResourceDownload::~OvraResourceDownload() = default;

bool OvraResourceDownload::postLoad(OvraResourceDownload* download, const std::string& name,
                                    const std::vector<std::string>& packages, OvraModelLoadMode mode,
                                    ZResourceTaskInvoker* invoker)
{
    // The process's download object is reached through its hand-over
    // signal: a queued call of the slot whose argument types the connection
    // knows by id.
    DownloadHolder& holder = downloadHolder();
    if (download && download == holder.published.load(std::memory_order_acquire)) {
        emit holder.handOver->load(name, packages, mode, invoker);
        return true;
    }
    // Any other object: the slot is found once by its signature, the
    // contract with callers in other threads; every request is then posted
    // without a search of the method table.
    static const QMetaMethod slot = [] {
        const QMetaObject& meta = staticMetaObject;
        return meta.method(meta.indexOfMethod(
            "loadPlugin(std::string,std::vector<std::string>,OvraModelLoadMode,ZResourceTaskInvoker*)"));
    }();
    return download && slot.invoke(download, Qt::QueuedConnection, Q_ARG(std::string, name),
                                   Q_ARG(std::vector<std::string>, packages), Q_ARG(OvraModelLoadMode, mode),
                                   Q_ARG(ZResourceTaskInvoker*, invoker));
}

void OvraResourceDownload::loadPlugin(std::string name, std::vector<std::string> packages, OvraModelLoadMode mode,
                                      ZResourceTaskInvoker* invoker)
{
    OVRA_CHECK_THREAD(applicationThread);
    if (packages.empty()) {
        ZResourceTaskInvoker::postAnswer(invoker, fromUtf8(name), false, {});
        return;
    }
    DownloadRequest request;
    request.name = std::move(name);
    request.mode = mode;
    request.packages = std::move(packages);
    request.invoker = invoker;
    loadNextPackage(std::move(request));
}

void OvraResourceDownload::loadPlugin(const std::string& name, const std::vector<std::string>& packages,
                                      OvraModelLoadMode mode, IOvraResourceManagerCallback* callback)
{
    OVRA_CHECK_THREAD(applicationThread);
    if (packages.empty()) {
        // Answered from a later pass of this thread's loop, never inside the
        // call that asked. The notice holds its own reference.
        QMetaObject::invokeMethod(
            this,
            [held = OvraRef<IOvraResourceManagerCallback>(callback), name] {
                if (held)
                    held->OnResourceLoaded(name.c_str(), false, nullptr, 0);
            },
            Qt::QueuedConnection);
        return;
    }
    DownloadRequest request;
    request.name = name;
    request.mode = mode;
    request.packages = packages;
    request.callback.reset(callback);
    loadNextPackage(std::move(request));
}

void OvraResourceDownload::loadNextPackage(DownloadRequest&& request)
{
    // Every byte of the name, as path queries see it: a NUL inside must make
    // the name invalid, not cut it short to another package's name.
    const QString package = QString::fromStdString(request.packages.back());
    const ZPluginLoader::LoadMode mode = loaderMode(request.mode);
    auto* loader = new ZPluginLoader(nullptr, package, package);
    // Filed before load(), since a loader may report from inside it.
    requests.emplace(loader, std::move(request));
    // Queued: the end is always handled on a later pass of the application
    // thread's loop, never inside the loader's emitting call. A queued end
    // outlives its loader, and a newer loader may have the same address by
    // then: the guard turns null with the loader, so the stale end matches
    // no entry. The context is a child of this object, not this object
    // itself: Qt guards a connection's receiver with a lock that the
    // hand-overs, queued to this object from other threads, take as well,
    // and making and undoing two connections per loader would contend with
    // them.
    const QPointer<ZPluginLoader> guard(loader);
    connect(loader, &ZPluginLoader::pluginLoadFailed, endContext_, [this, guard] { onDownloadEnd(guard.data(), false); },
            Qt::QueuedConnection);
    connect(loader, &ZPluginLoader::pluginLoadSuccess, endContext_, [this, guard] { onDownloadEnd(guard.data(), true); },
            Qt::QueuedConnection);
    loader->load(mode);
}

void OvraResourceDownload::onDownloadEnd(ZPluginLoader* loader, bool ok)
{
    OVRA_CHECK_THREAD(applicationThread);
    if (!loader)
        return;
    const auto it = requests.find(loader);
    // A loader's later signals, after its first end, find no entry.
    if (it == requests.end())
        return;
    QString path = QDir::toNativeSeparators(loader->pluginDirPath());
    if (!ok || path.isEmpty() || !ovrafiles::isFolder(path)) {
        ok = false;
        path.clear();
    }
    // Taken out of its entry: a callback runs synchronously and may start
    // new requests, which insert into `requests`; the emptied entry is
    // erased by key once the request has moved on or been answered.
    DownloadRequest request = std::move(it->second);
    request.packages.pop_back();
    request.paths.insert(request.paths.begin(), std::move(path));
    loader->deleteLater();

    if (ok && !request.packages.empty())
        loadNextPackage(std::move(request));
    else
        deliver(request, ok);
    requests.erase(loader);
}

void OvraResourceDownload::deliver(const DownloadRequest& request, bool ok)
{
    if (request.callback) {
        const PathPointers paths(request.paths);
        request.callback->OnResourceLoaded(request.name.c_str(), ok, paths.data(), paths.count());
        return;
    }
    if (request.invoker)
        ZResourceTaskInvoker::postAnswer(request.invoker.data(), fromUtf8(request.name), ok, request.paths);
}

} // namespace ovra
