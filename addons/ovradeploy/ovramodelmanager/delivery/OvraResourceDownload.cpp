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
#include <optional>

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

void OvraResourceDownload::loadNextPackage(DownloadRequest&& first)
{
    DownloadRequest request = std::move(first);
    // A chain of packages whose loaders all answer inside load() is walked
    // here, one package after the other, not by recursion: the package list
    // comes from the catalogue, and its length must not decide the depth of
    // the stack.
    for (;;) {
        ZPluginLoader* loader = startLoader(std::move(request));
        if (!loader)
            return;
        std::optional<DownloadRequest> next = endPackage(loader, insideEnd_ == InsideEnd::Success);
        if (!next)
            return;
        request = std::move(*next);
    }
}

ZPluginLoader* OvraResourceDownload::startLoader(DownloadRequest&& request)
{
    // Every byte of the name, as path queries see it: a NUL inside must make
    // the name invalid, not cut it short to another package's name.
    const QString package = QString::fromStdString(request.packages.back());
    const ZPluginLoader::LoadMode mode = loaderMode(request.mode);
    // Only an answer to an invoker may be handled in this pass: it is posted
    // to the invoker's thread anyway. A callback is called directly, and the
    // first package of its request may be loading inside the call that asked.
    const bool answerInThisPass = !request.callback;
    auto* loader = new ZPluginLoader(nullptr, package, package);
    // Filed before load(), since a loader may report from inside it.
    requests.emplace(loader, std::move(request));
    // Called directly when the loader emits on this object's thread, as it
    // should: an end signal is only noted or posted (loaderEnded), so no
    // request is handled inside the loader's emitting call. From another
    // thread the call would come queued, possibly after the loader is gone:
    // the guard then turns null.
    // The context is a child of this object rather than this object
    // itself: Qt guards a connection's receiver with a lock that the
    // queued hand-overs, posted to this object from other threads, take as
    // well, and making and undoing two connections per loader would contend
    // with them.
    const QPointer<ZPluginLoader> guard(loader);
    connect(loader, &ZPluginLoader::pluginLoadFailed, endContext_, [this, guard] { loaderEnded(guard.data(), false); });
    connect(loader, &ZPluginLoader::pluginLoadSuccess, endContext_, [this, guard] { loaderEnded(guard.data(), true); });

    ZPluginLoader* const outerLoading = loading_;
    const InsideEnd outerEnd = insideEnd_;
    loading_ = loader;
    insideEnd_ = InsideEnd::None;
    loader->load(mode);
    const InsideEnd end = insideEnd_;
    loading_ = outerLoading;
    insideEnd_ = outerEnd;

    if (end == InsideEnd::None)
        return nullptr; // the end comes later, through loaderEnded
    if (!answerInThisPass) {
        postEnd(loader, end == InsideEnd::Success);
        return nullptr;
    }
    // Handled now, after load() has returned: the loader is idle, and the
    // answer reaches the invoker without another pass of this loop.
    insideEnd_ = end;
    return loader;
}

void OvraResourceDownload::loaderEnded(ZPluginLoader* loader, bool ok)
{
    OVRA_CHECK_THREAD(applicationThread);
    if (!loader)
        return;
    if (loader == loading_) {
        // Inside load(): noted, and handled by startLoader once load() has
        // returned. Only the first end counts.
        if (insideEnd_ == InsideEnd::None)
            insideEnd_ = ok ? InsideEnd::Success : InsideEnd::Failure;
        return;
    }
    postEnd(loader, ok);
}

void OvraResourceDownload::postEnd(ZPluginLoader* loader, bool ok)
{
    // Handled on a later pass of this loop. The posted end may outlive its
    // loader, and a newer loader may have the same address by then: the
    // guard turns null with the loader, so the stale end matches no entry.
    QMetaObject::invokeMethod(
        this, [this, guard = QPointer<ZPluginLoader>(loader), ok] { onDownloadEnd(guard.data(), ok); },
        Qt::QueuedConnection);
}

void OvraResourceDownload::onDownloadEnd(ZPluginLoader* loader, bool ok)
{
    OVRA_CHECK_THREAD(applicationThread);
    if (!loader)
        return;
    // A loader's later signals, after its first end, find no entry.
    if (requests.find(loader) == requests.end())
        return;
    if (std::optional<DownloadRequest> next = endPackage(loader, ok))
        loadNextPackage(std::move(*next));
}

std::optional<DownloadRequest> OvraResourceDownload::endPackage(ZPluginLoader* loader, bool ok)
{
    const auto it = requests.find(loader);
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

    std::optional<DownloadRequest> next;
    if (ok && !request.packages.empty())
        next = std::move(request);
    else
        deliver(request, ok); // before the loader's disposal, which no one waits for
    loader->deleteLater();
    requests.erase(loader);
    return next;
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
