#include "OvraResourceManager.h"

#include "OvradeployConfigCallBack.h"
#include "catalog/CatalogKeyFile.h"
#include "delivery/OvraMetaTypes.h"
#include "delivery/OvraResourceDownload.h"
#include "delivery/ZResourceTaskInvoker.h"
#include "host/ZOpensslAesEncrypt.h"
#include "host/zpluginconfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <memory>
#include <new>
#include <vector>

namespace {

const char kConfigPackage[] = "zwebaideployjson";
const char kRunConfigFolder[] = "runconfig";

QString configPackageFolder()
{
    return zpluginconfig::getPluginResourcePath(QString::fromLatin1(kConfigPackage), QString());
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

} // namespace

OvraResourceManager::OvraResourceManager()
{
    OvraMetaTypes::registerRequestTypes();
    // A manager whose catalogue could not be read is still handed out; its
    // lookups fail until a later reload succeeds.
    (void)ReloadCatalog();
    configCallback = new UnknownAgent<OvradeployConfigCallBack>();
    QMutexLocker lock(&configCallback->mutex);
    configCallback->manager = this;
}

OvraResourceManager::~OvraResourceManager()
{
    {
        // A configuration answer being handled now finishes first; a later
        // one finds no manager.
        QMutexLocker lock(&configCallback->mutex);
        configCallback->manager = nullptr;
    }
    {
        QWriteLocker lock(&reloadLock);
        catalog.reset();
    }
    // Lives on while a configuration download still holds a reference.
    configCallback->Release();
}

HRESULT OvraResourceManager::QueryInterface(const IID& iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IOvraResourceManager)) {
        *object = static_cast<IOvraResourceManager*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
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
            QReadLocker lock(&reloadLock);
            if (!catalog->FindEntry(resource, entry))
                return false;
        }
        // Everything below works on the copy, so a concurrent reload cannot
        // change this answer any more.
        std::vector<QString> packageFolders;
        packageFolders.reserve(entry.packages.size());
        for (const std::string& package : entry.packages) {
            const QString folder = zpluginconfig::getPluginResourcePath(QString::fromStdString(package), QString());
            if (!QFileInfo(folder).isDir())
                return false;
            packageFolders.push_back(QDir::toNativeSeparators(folder));
        }
        // The configuration package's folder is taken as the host gives it;
        // only the two separators added here are native.
        const QString separator = QDir::separator();
        const QString runConfig = configPackageFolder() + separator + QLatin1String(kRunConfigFolder) + separator +
                                  QString::fromStdString(entry.runtimeConfig);
        if (!QFileInfo::exists(runConfig))
            return false;

        SAFEARRAYBOUND bound{static_cast<ULONG>(packageFolders.size()), 0};
        SafeArrayOwner array{SafeArrayCreate(VT_BSTR, 1, &bound)};
        if (!array.array)
            return false;
        for (size_t i = 0; i < packageFolders.size(); ++i) {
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
        QWriteLocker requests(&requestLock);

        if (QDir(configPackageFolder()).exists()) {
            if (onApplicationThread()) {
                DispatchLoad(resource, callback, loadMode);
                return S_OK;
            }
            auto* invoker = new ZResourceTaskInvoker(invokerParentForCurrentThread());
            invoker->moveToThread(QThread::currentThread());
            invoker->setCallback(callback);
            QueueLoad(resource, invoker, loadMode);
            return S_OK;
        }

        auto* invoker = new ZResourceTaskInvoker(nullptr);
        invoker->moveToThread(QThread::currentThread());
        invoker->setCallback(callback);
        // The request keeps the mode in force now, not at the download's end.
        invoker->setLoadMode(loadMode);
        configCallback->park(resource, invoker);

        if (configDownloading.exchange(true))
            return S_OK;
        const int started = StartConfigDownload(configCallback);
        if (started != 0) {
            // Nothing will ever end this download: let the next request try
            // again, and answer the ones waiting instead of stranding them.
            configDownloading.store(false);
            configCallback->failAll();
        }
        return started;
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
            QWriteLocker lock(&reloadLock);
            architecture = key;
        }
        return ReloadCatalog() == CatalogResult::Ok;
    } catch (...) {
        return false;
    }
}

void OvraResourceManager::SetLoadMode(OvraModelLoadMode mode)
{
    QWriteLocker lock(&requestLock);
    loadMode = mode;
}

OvraModelLoadMode OvraResourceManager::currentLoadMode()
{
    QReadLocker lock(&requestLock);
    return loadMode;
}

size_t OvraResourceManager::parkedRequestCount() { return configCallback->parkedCount(); }

IOvraResourceManagerCallback* OvraResourceManager::configurationCallback() const { return configCallback; }

std::string OvraResourceManager::catalogArchitecture()
{
    QReadLocker lock(&reloadLock);
    return catalog ? catalog->architectureKey() : std::string();
}

CatalogResult OvraResourceManager::ReloadCatalog()
{
    QWriteLocker lock(&reloadLock);
    if (!catalog)
        catalog = std::make_unique<ResourceCatalog>();
    catalog->Clear();
    if (!architecture.empty())
        catalog->SetArchitectureKey(architecture);

    std::string text;
    if (catalog->ReadConfigFile(text, configPackageFolder()) != CatalogResult::Ok)
        return CatalogResult::Unavailable;
    const QByteArray ciphertext = QByteArray::fromStdString(text);

    QByteArray key;
    QByteArray iv;
    if (!CatalogKeyFile::load(key, iv))
        return CatalogResult::Unavailable;
    QByteArray plain;
    const bool decrypted = ZOpensslAesEncrypt::aesOplDecryptCBCMode(key, iv, ciphertext, plain);
    CatalogKeyFile::wipe(key);
    if (!decrypted)
        return CatalogResult::Unavailable;
    return catalog->ParseCatalog(plain.toStdString());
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
    QReadLocker lock(&reloadLock);
    ResourceEntry entry;
    (void)catalog->FindEntry(name, entry); // unknown: empty list, answered with failure
    if (OvraResourceDownload* download = OvraResourceDownload::instance()) {
        download->loadPlugin(name, entry.packages, mode, callback);
        return;
    }
    // No download object: still answer, from a later pass of this loop.
    if (callback) {
        callback->AddRef();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [callback, name] {
                callback->OnResourceLoaded(name.c_str(), false, nullptr, 0);
                callback->Release();
            },
            Qt::QueuedConnection);
    }
}

void OvraResourceManager::QueueLoad(const std::string& name, ZResourceTaskInvoker* invoker, OvraModelLoadMode mode)
{
    QReadLocker lock(&reloadLock);
    ResourceEntry entry;
    (void)catalog->FindEntry(name, entry);
    OvraResourceDownload* download = OvraResourceDownload::instance();
    const bool handedOver =
        download && QMetaObject::invokeMethod(download, "loadPlugin", Qt::QueuedConnection,
                                              Q_ARG(std::string, name),
                                              Q_ARG(std::vector<std::string>, entry.packages),
                                              Q_ARG(OvraModelLoadMode, mode), Q_ARG(ZResourceTaskInvoker*, invoker));
    // The request was accepted: answer it rather than never.
    if (!handedOver)
        ZResourceTaskInvoker::postAnswer(invoker, QString::fromUtf8(name.c_str()), false, {});
}

int OvraResourceManager::StartConfigDownload(IOvraResourceManagerCallback* receiver)
{
    const std::string name = kConfigPackage;
    const std::vector<std::string> packages{kConfigPackage};
    OvraResourceDownload* download = OvraResourceDownload::instance();
    if (onApplicationThread()) {
        if (!download)
            return 1;
        download->loadPlugin(name, packages, OvraModelLoadDownloadAllowed, receiver);
        return 0;
    }
    if (!download)
        return 1;
    auto* invoker = new ZResourceTaskInvoker(nullptr);
    invoker->moveToThread(QThread::currentThread());
    invoker->setCallback(receiver);
    if (!QMetaObject::invokeMethod(download, "loadPlugin", Qt::QueuedConnection, Q_ARG(std::string, name),
                                   Q_ARG(std::vector<std::string>, packages),
                                   Q_ARG(OvraModelLoadMode, OvraModelLoadDownloadAllowed),
                                   Q_ARG(ZResourceTaskInvoker*, invoker))) {
        // Never handed over: still ours, and holding a reference.
        delete invoker;
        return 1;
    }
    return 0;
}
