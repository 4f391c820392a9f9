// The process's one download service: fetches the packages of a resource one
// after another through the host's plug-in loader, last package first, and
// reports the resource's folders to an invoker (answer queued into the
// requesting thread) or a callback (called on the application thread).
//
// A loader's end is handled on a later pass of the application thread's
// loop, never inside the loader's emitting call, even when the loader
// reports from inside load().
//
// Thread contract: instance() from any thread. The object lives in the
// application thread and everything else runs there: the slots are reached by
// queued calls from other threads, the plain loadPlugin only by callers
// already on the application thread. No lock is needed or taken; debug and
// sanitizer builds check the thread.
#pragma once

#include "DownloadRequest.h"
#include "ZResourceTaskInvoker.h"
#include "host/ZPluginLoader.h"
#include "kit/IOvraResourceManager.h"
#include "sync/OvraThreadChecker.h"

#include <QObject>

#include <map>
#include <string>
#include <vector>

namespace ovra {

class OvraResourceDownload : public QObject {
    Q_OBJECT
public:
    // Created by the first call made while a QCoreApplication exists, and
    // moved to its thread; null before that. Deleted at library unload.
    static OvraResourceDownload* instance();

    ~OvraResourceDownload() override;

    // For callers on the application thread. The answer, also for an empty
    // package list, comes from a later pass of the event loop.
    void loadPlugin(const std::string& name, const std::vector<std::string>& packages, OvraModelLoadMode mode,
                    IOvraResourceManagerCallback* callback);

    // Posts the queued call "loadPlugin" of the slot below to `download`,
    // with the registered argument types; from any thread. To the process's
    // download object through its hand-over signal (LoadHandOver), which
    // Qt never refuses; to any other object by QMetaMethod::invoke. False
    // when there is no download object or Qt refused the post.
    static bool postLoad(OvraResourceDownload* download, const std::string& name,
                         const std::vector<std::string>& packages, OvraModelLoadMode mode,
                         ZResourceTaskInvoker* invoker);

    // Requests in progress, for tests.
    size_t requestCount() const
    {
        OVRA_CHECK_THREAD(applicationThread);
        return requests.size();
    }

public slots:
    void loadPlugin(std::string, std::vector<std::string>, OvraModelLoadMode, ZResourceTaskInvoker*);
    void onDownloadEnd(ZPluginLoader*, bool);

private:
    OvraResourceDownload();
    void loadNextPackage(DownloadRequest&& request) OVRA_REQUIRES(applicationThread);
    static void deliver(const DownloadRequest& request, bool ok);

    // Bound by the first use, which is on the application thread.
    OvraThreadChecker applicationThread;
    // Keyed by the loader fetching the request's current package. Only live
    // loaders are looked up (their ends arrive through guarded pointers), so
    // an address is never mistaken for an earlier loader's.
    std::map<ZPluginLoader*, DownloadRequest> requests OVRA_GUARDED_BY(applicationThread);
    // The context of the loaders' end connections; a child, so it lives in
    // this object's thread and dies with it.
    QObject* const endContext_;
};

} // namespace ovra

// Callers name it unqualified.
using ovra::OvraResourceDownload;
