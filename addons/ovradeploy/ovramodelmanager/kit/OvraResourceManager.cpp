#include "OvraResourceManager.h"

#include "OvraResourceManager_p.h"
#include "OvradeployConfigCallBack.h"
#include "QuerySingleInterface.h"
#include "catalog/CatalogKeyFile.h"
#include "catalog/CatalogLog.h"
#include "catalog/RunConfigName.h"
#include "catalog/SecretBytes.h"
#include "delivery/DeliveryLog.h"
#include "delivery/OvraMetaTypes.h"
#include "delivery/OvraResourceDownload.h"
#include "delivery/ZResourceTaskInvoker.h"
#include "host/ZOpensslAesEncrypt.h"
#include "host/zpluginconfig.h"
#include "sync/OvraMutexLocker.h"
#include "sync/OvraReadLocker.h"
#include "sync/OvraWriteLocker.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringBuilder>
#include <QThread>
#include <QVarLengthArray>

#include <memory>
#include <new>
#include <vector>

namespace {

const char kConfigPackage[] = "zwebaideployjson";
const char kRunConfigFolder[] = "runconfig";

QString configPackageFolder()
{
    // kConfigPackage as a literal: no string to build on every path query.
    return zpluginconfig::getPluginResourcePath(QStringLiteral("zwebaideployjson"), QString());
}

// The configuration package's run-configuration folder with a separator at
// its end, kept per thread for the plug-in root it was made from (package
// folders are the root's children, so it changes only with the root). The
// folder is taken as the host gives it; only the two separators added here
// are native.
QString runConfigPrefix()
{
    struct Cached {
        QString root;
        QString prefix;
    };
    thread_local Cached cached;
    const QString root = zpluginconfig::pluginRootPath();
    if (cached.prefix.isEmpty() || root != cached.root) {
        const QChar separator = QDir::separator();
        cached.prefix = configPackageFolder() % separator % QLatin1String(kRunConfigFolder) % separator;
        cached.root = root;
    }
    return cached.prefix;
}

// QString::fromStdString, by the cheaper Latin-1 copy for ASCII text (the
// usual package and file name), which reads the same in both.
QString fromCatalogText(const std::string& text)
{
    unsigned char any = 0;
    for (const char c : text)
        any |= static_cast<unsigned char>(c);
    return any < 0x80 ? QString::fromLatin1(text.data(), int(text.size())) : QString::fromStdString(text);
}

BSTR toBstr(const QString& text)
{
    return SysAllocStringLen(text.utf16(), static_cast<UINT>(text.size()));
}

// Frees a SAFEARRAY unless released to the caller.
struct SafeArrayOwner {
    SAFEARRAY* array = nullptr;
    ~SafeArrayOwner()
    {
        if (array)
            SafeArrayDestroy(array);
    }
    SAFEARRAY* release()
    {
        SAFEARRAY* a = array;
        array = nullptr;
        return a;
    }
};

// The parent the new invoker of a worker thread gets: the thread's QThread
// object, where Qt accepts it (it must live in that same thread; a QThread
// started by another thread lives there instead).
QObject* invokerParentForCurrentThread()
{
    QThread* thread = QThread::currentThread();
    return thread->thread() == thread ? thread : nullptr;
}

// The thread an invoker answers in: the caller's, where its callback is to be
// called. Without a callback nothing is called there, and the application
// thread takes the answer, so that the caller need not keep running an event
// loop (or ever run one) for it.
QThread* answerThreadFor(IOvraResourceManagerCallback* callback)
{
    const QCoreApplication* app = QCoreApplication::instance();
    return callback || !app ? QThread::currentThread() : app->thread();
}

} // namespace

OvraResourceManager::OvraResourceManager()
{
    OvraMetaTypes::registerRequestTypes();
    // A manager whose catalogue could not be read is still handed out; its
    // lookups fail until a later reload succeeds.
    (void)ReloadCatalog();
    configCallback.attach(new UnknownAgent<OvradeployConfigCallBack>());
    OvraMutexLocker lock(configCallback->mutex);
    configCallback->manager = this;
}

OvraResourceManager::~OvraResourceManager()
{
    {
        // A configuration answer being handled now finishes first; a later
        // one finds no manager.
        OvraMutexLocker lock(configCallback->mutex);
        configCallback->manager = nullptr;
    }
    {
        OvraWriteLocker lock(reloadLock);
        catalog.reset();
    }
    // configCallback lives on while a configuration download still holds a
    // reference.
}

HRESULT OvraResourceManager::QueryInterface(const IID& iid, void** object)
{
    return querySingleInterface(static_cast<IOvraResourceManager*>(this), IID_IOvraResourceManager, iid, object);
}

bool OvraResourceManager::GetResourcePaths(const char* name, SAFEARRAY** folders, BSTR* runConfigPath)
{
    if (!name || !folders || !runConfigPath)
        return false;
    try {
        const std::string resource(name);
        if (resource.empty())
            return false;
        ResourceEntry entry;
        {
            OvraReadLocker lock(reloadLock);
            if (!catalog->FindEntry(resource, entry))
                return false;
        }
        // Everything below works on the copy, so a concurrent reload cannot
        // change this answer any more.
        // On the stack for the usual few packages.
        QVarLengthArray<QString, 8> packageFolders;
        packageFolders.reserve(int(entry.packages.size()));
        for (const std::string& package : entry.packages) {
            const QString folder = zpluginconfig::getPluginResourcePath(fromCatalogText(package), QString());
            if (!ovrakit::isFolder(folder))
                return false;
            packageFolders.push_back(QDir::toNativeSeparators(folder));
        }
        // A name that leaves runconfig/ is answered as a missing file: the
        // host would otherwise be handed any path the catalogue names.
        if (RunConfigName::check(entry.runtimeConfig) != RunConfigName::Problem::None)
            return false;
        const QString runConfig = runConfigPrefix() % fromCatalogText(entry.runtimeConfig);
        if (!ovrakit::pathExists(runConfig))
            return false;

        SAFEARRAYBOUND bound{static_cast<ULONG>(packageFolders.size()), 0};
        SafeArrayOwner array{SafeArrayCreate(VT_BSTR, 1, &bound)};
        if (!array.array)
            return false;
        for (int i = 0; i < packageFolders.size(); ++i) {
            BSTR copy = toBstr(packageFolders[i]);
            LONG index = static_cast<LONG>(i);
            const HRESULT put = copy ? SafeArrayPutElement(array.array, &index, copy) : E_OUTOFMEMORY;
            SysFreeString(copy);
            // An array with a missing folder would be a wrong answer.
            if (FAILED(put))
                return false;
        }
        BSTR path = toBstr(runConfig);
        if (!path)
            return false;
        *folders = array.release();
        *runConfigPath = path;
        return true;
    } catch (...) {
        return false;
    }
}

HRESULT OvraResourceManager::LoadResource(const char* name, IOvraResourceManagerCallback* callback)
{
    if (!name || !*name)
        return E_FAIL;
    try {
        const std::string resource(name);
        OvraWriteLocker requests(requestLock);

        if (ovrakit::isFolder(configPackageFolder())) {
            if (onApplicationThread()) {
                DispatchLoad(resource, callback, loadMode);
                return S_OK;
            }
            auto* invoker = new ZResourceTaskInvoker(callback ? invokerParentForCurrentThread() : nullptr);
            invoker->moveToThread(answerThreadFor(callback));
            invoker->setCallback(callback);
            QueueLoad(resource, invoker, loadMode);
            return S_OK;
        }

        auto* invoker = new ZResourceTaskInvoker(nullptr);
        invoker->moveToThread(answerThreadFor(callback));
        invoker->setCallback(callback);
        // The request keeps the mode in force now, not at the download's end.
        invoker->setLoadMode(loadMode);
        configCallback->park(resource, invoker);

        if (configDownloading.exchange(true))
            return S_OK;
        if (!StartConfigDownload(configCallback.get())) {
            // Nothing will ever end this download: let the next request try
            // again, and answer the ones waiting instead of stranding them.
            configDownloading.store(false);
            configCallback->failAll();
            return OVRA_S_CONFIG_DOWNLOAD_NOT_STARTED;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

bool OvraResourceManager::SetArchitecture(const char* key)
{
    if (!key)
        return false;
    try {
        {
            OvraWriteLocker lock(reloadLock);
            architecture = key;
        }
        return ReloadCatalog() == CatalogResult::Ok;
    } catch (...) {
        return false;
    }
}

void OvraResourceManager::SetLoadMode(OvraModelLoadMode mode)
{
    OvraWriteLocker lock(requestLock);
    loadMode = mode;
}

OvraModelLoadMode OvraResourceManager::currentLoadMode()
{
    OvraReadLocker lock(requestLock);
    return loadMode;
}

size_t OvraResourceManager::parkedRequestCount() { return configCallback->parkedCount(); }

IOvraResourceManagerCallback* OvraResourceManager::configurationCallback() const { return configCallback.get(); }

std::string OvraResourceManager::catalogArchitecture()
{
    OvraReadLocker lock(reloadLock);
    return catalog ? catalog->architectureKey() : std::string();
}

CatalogResult OvraResourceManager::ReloadCatalog()
{
    OvraWriteLocker lock(reloadLock);
    if (!catalog)
        catalog = std::make_unique<ResourceCatalog>();
    catalog->Clear();
    if (!architecture.empty())
        catalog->SetArchitectureKey(architecture);

    std::string text;
    const QString folder = configPackageFolder();
    if (catalog->ReadConfigFile(text, folder) != CatalogResult::Ok) {
        qCDebug(ovraCatalogLog) << "catalogue unavailable: config.json in" << folder << "is missing or unreadable";
        return CatalogResult::Unavailable;
    }
    // A view of `text`, which outlives it: the file is not copied again.
    const QByteArray ciphertext = QByteArray::fromRawData(text.data(), static_cast<int>(text.size()));

    SecretBytes key;
    SecretBytes iv;
    if (!CatalogKeyFile::load(key, iv)) {
        qCDebug(ovraCatalogLog) << "catalogue unavailable: no readable key file at" << CatalogKeyFile::path()
                                << "(OVRA_CATALOG_KEY_FILE or ovra/catalog.key in the XDG config folders)";
        return CatalogResult::Unavailable;
    }
    QByteArray plain;
    if (!ZOpensslAesEncrypt::aesOplDecryptCBCMode(key, iv, ciphertext, plain)) {
        qCDebug(ovraCatalogLog) << "catalogue unavailable: config.json in" << folder
                                << "does not decrypt with the key in" << CatalogKeyFile::path();
        return CatalogResult::Unavailable;
    }
    const CatalogResult parsed = catalog->ParseCatalog(plain.toStdString());
    if (parsed == CatalogResult::BadContent)
        qCDebug(ovraCatalogLog) << "catalogue not read: the decrypted config.json in" << folder
                                << "is empty, not JSON, or not an object";
    return parsed;
}

bool OvraResourceManager::onApplicationThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && app->thread() == QThread::currentThread();
}

void OvraResourceManager::DispatchLoad(const std::string& name, IOvraResourceManagerCallback* callback,
                                       OvraModelLoadMode mode)
{
    // Lookup and hand-over under one read hold: a reload waits until the
    // request has its package list from one consistent catalogue.
    OvraReadLocker lock(reloadLock);
    ResourceEntry entry;
    (void)catalog->FindEntry(name, entry); // unknown: empty list, answered with failure
    if (OvraResourceDownload* download = OvraResourceDownload::instance()) {
        download->loadPlugin(name, entry.packages, mode, callback);
        return;
    }
    // No download object: still answer, from a later pass of this loop.
    qCDebug(ovraDeliveryLog) << "no download object; answering" << name.c_str() << "with failure";
    if (callback) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [held = OvraRef<IOvraResourceManagerCallback>(callback), name] {
                held->OnResourceLoaded(name.c_str(), false, nullptr, 0);
            },
            Qt::QueuedConnection);
    }
}

void OvraResourceManager::QueueLoad(const std::string& name, ZResourceTaskInvoker* invoker, OvraModelLoadMode mode)
{
    OvraReadLocker lock(reloadLock);
    ResourceEntry entry;
    (void)catalog->FindEntry(name, entry);
    OvraResourceDownload* download = OvraResourceDownload::instance();
    // Queued by name with the registered argument types: the slot's
    // signature is the contract with the download object.
    const bool handedOver =
        download && QMetaObject::invokeMethod(download, "loadPlugin", Qt::QueuedConnection,
                                              Q_ARG(std::string, name),
                                              Q_ARG(std::vector<std::string>, entry.packages),
                                              Q_ARG(OvraModelLoadMode, mode), Q_ARG(ZResourceTaskInvoker*, invoker));
    // The request was accepted: answer it rather than never.
    if (!handedOver) {
        qCDebug(ovraDeliveryLog) << (download ? "the download object refused a queued request;"
                                              : "no download object;")
                                 << "answering" << name.c_str() << "with failure";
        ZResourceTaskInvoker::postAnswer(invoker, QString::fromUtf8(name.c_str()), false, {});
    }
}

bool OvraResourceManager::StartConfigDownload(IOvraResourceManagerCallback* receiver)
{
    const std::string name = kConfigPackage;
    const std::vector<std::string> packages{kConfigPackage};
    OvraResourceDownload* download = OvraResourceDownload::instance();
    if (!download) {
        qCDebug(ovraDeliveryLog) << "no download object: the configuration package cannot be fetched";
        return false;
    }
    if (onApplicationThread()) {
        download->loadPlugin(name, packages, OvraModelLoadDownloadAllowed, receiver);
        return true;
    }
    // Answered in the application thread: the end of this download releases
    // every parked request, whichever thread asked, so it must not wait for
    // the thread that started it to run its event loop.
    auto* invoker = new ZResourceTaskInvoker(nullptr);
    invoker->moveToThread(download->thread());
    invoker->setCallback(receiver);
    if (!QMetaObject::invokeMethod(download, "loadPlugin", Qt::QueuedConnection, Q_ARG(std::string, name),
                                   Q_ARG(std::vector<std::string>, packages),
                                   Q_ARG(OvraModelLoadMode, OvraModelLoadDownloadAllowed),
                                   Q_ARG(ZResourceTaskInvoker*, invoker))) {
        // Never handed over: still ours, and holding a reference.
        qCDebug(ovraDeliveryLog) << "the download object refused the configuration download";
        delete invoker;
        return false;
    }
    return true;
}
