#include "OvraResourceManager.h"

#include "ForeignQtCheck.h"
#include "OvradeployConfigCallBack.h"
#include "QuerySingleInterface.h"
#include "catalog/CatalogCipher.h"
#include "catalog/CatalogKeyFile.h"
#include "catalog/CatalogLog.h"
#include "catalog/ConfigPackage.h"
#include "catalog/DecryptedText.h"
#include "catalog/RunConfigName.h"
#include "catalog/SecretBytes.h"
#include "delivery/DeliveryLog.h"
#include "delivery/OvraMetaTypes.h"
#include "delivery/OvraResourceDownload.h"
#include "delivery/ZResourceTaskInvoker.h"
#include "files/PathTests.h"
#include "host/zpluginconfig.h"
#include "repository/fetch/LastOutcomes.h"
#include "sync/OvraMutexLocker.h"
#include "sync/OvraReadLocker.h"
#include "sync/OvraWriteLocker.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringBuilder>
#include <QThread>
#include <QVarLengthArray>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace ovra {

namespace {

const char kRunConfigFolder[] = "runconfig";

QString configPackageFolder()
{
    // Built once: no string to build on every path query.
    static const QString name = QString::fromLatin1(kConfigPackageName);
    return zpluginconfig::getPluginResourcePath(name, QString());
}

// The configuration package's run-configuration folder with a separator at
// its end, for the plug-in root it was made from (package folders are the
// root's children, so it changes only with the root). The folder is taken
// as the host gives it; only the two separators added here are native.
//
// Each thread remembers the one it used last by a plain pointer: a
// thread-local object with a destructor would keep the component mapped
// after the host's dlclose for as long as a thread that asked lives. The
// prefixes themselves are kept for the life of the library, one per root
// seen, and never change once made, so a pointer to one stays good.
class RunConfigPrefixes {
public:
    struct Prefix {
        QString root;
        QString prefix;
    };

    static const QString& forCurrentRoot()
    {
        thread_local const Prefix* last = nullptr;
        const QString root = zpluginconfig::pluginRootPath();
        if (last == nullptr || last->root != root)
            last = instance().find(root);
        return last->prefix;
    }

private:
    static RunConfigPrefixes& instance()
    {
        static RunConfigPrefixes prefixes;
        return prefixes;
    }

    const Prefix* find(const QString& root)
    {
        OvraMutexLocker lock(mutex_);
        for (const std::unique_ptr<Prefix>& p : made_) {
            if (p->root == root)
                return p.get();
        }
        const QChar separator = QDir::separator();
        made_.push_back(std::make_unique<Prefix>(
            Prefix{root, configPackageFolder() % separator % QLatin1String(kRunConfigFolder) % separator}));
        return made_.back().get();
    }

    OvraMutex mutex_;
    std::vector<std::unique_ptr<Prefix>> made_ OVRA_GUARDED_BY(mutex_);
};

bool isAscii(const std::string& text)
{
    // No early exit, so that the compiler can test many bytes at a time.
    unsigned char any = 0;
    for (const char c : text)
        any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// QString::fromStdString, by the cheaper Latin-1 copy for ASCII text (the
// usual package and file name), which reads the same in both.
QString fromCatalogText(const std::string& text)
{
    return isAscii(text) ? QString::fromLatin1(text.data(), int(text.size())) : QString::fromStdString(text);
}

BSTR toBstr(const QString& text)
{
    return SysAllocStringLen(text.utf16(), static_cast<UINT>(text.size()));
}

// The answer of one path query while it is built: the array and the path
// string, freed unless handed to the caller.
class PathAnswer {
public:
    PathAnswer() = default;
    PathAnswer(const PathAnswer&) = delete;
    PathAnswer& operator=(const PathAnswer&) = delete;
    ~PathAnswer()
    {
        if (folders_)
            SafeArrayDestroy(folders_);
        SysFreeString(runConfig_);
    }

    // Takes what the answer needs from the stored entry: the package names
    // and the run-configuration path. Runs under the catalogue's locks, so it
    // touches no file: false for a run-configuration name that leaves
    // runconfig/, which is answered as a missing file (the host would
    // otherwise be handed any path the catalogue names).
    [[nodiscard]] bool copy(const ResourceEntry& entry, const QString& runConfigPrefix)
    {
        const std::string& file = entry.runtimeConfig;
        if (RunConfigName::check(file) != RunConfigName::Problem::None)
            return false;
        runConfigPath_ = isAscii(file) ? QString(runConfigPrefix % QLatin1String(file.data(), int(file.size())))
                                       : QString(runConfigPrefix % QString::fromStdString(file));
        packages_.reserve(int(entry.packages.size()));
        for (const std::string& package : entry.packages)
            packages_.append(fromCatalogText(package));
        return true;
    }

    // Tests the copied entry's folders and its run-configuration file and
    // builds the strings, without any lock: a test that hangs on a stuck
    // mount holds up this query only. False as soon as something is missing.
    [[nodiscard]] bool build()
    {
        SAFEARRAYBOUND bound{static_cast<ULONG>(packages_.size()), 0};
        folders_ = SafeArrayCreate(VT_BSTR, 1, &bound);
        if (!folders_)
            return false;
        // Each string straight into its element: the array owns them from
        // here on, and frees the ones made when the answer fails.
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(folders_, &data)))
            return false;
        bool present = true;
        BSTR* element = static_cast<BSTR*>(data);
        for (const QString& package : packages_) {
            const QString folder = zpluginconfig::getPluginResourcePath(package, QString());
            present = ovrafiles::isFolder(folder) && (*element++ = toBstr(QDir::toNativeSeparators(folder)));
            if (!present)
                break;
        }
        (void)SafeArrayUnaccessData(folders_);
        if (!present)
            return false;
        if (!ovrafiles::pathExists(runConfigPath_))
            return false;
        runConfig_ = toBstr(runConfigPath_);
        return runConfig_ != nullptr;
    }

    void release(SAFEARRAY** folders, BSTR* runConfig)
    {
        *folders = folders_;
        *runConfig = runConfig_;
        folders_ = nullptr;
        runConfig_ = nullptr;
    }

private:
    // The usual resource has one to four packages: no block of its own.
    QVarLengthArray<QString, 4> packages_;
    QString runConfigPath_;
    SAFEARRAY* folders_ = nullptr;
    BSTR runConfig_ = nullptr;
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
    // IUnknown is always the manager's pointer: one identity for the object.
    if (object != nullptr && IsEqualGUID(iid, IID_IOvraLoadOutcome)) {
        auto* outcome = static_cast<IOvraLoadOutcome*>(this);
        outcome->AddRef();
        *object = outcome;
        return S_OK;
    }
    return querySingleInterface(static_cast<IOvraResourceManager*>(this), IID_IOvraResourceManager, iid, object);
}

HRESULT OvraResourceManager::GetLastOutcome(const char* name, int32_t* category, int32_t* code, BSTR* message)
{
    if (!category || !code || !message)
        return E_POINTER;
    *category = 0;
    *code = 0;
    *message = nullptr;
    if (!name || !*name)
        return E_INVALIDARG;
    try {
        const std::string resource(name);
        std::vector<std::string> packages;
        {
            OvraReadLocker lock(reloadLock);
            (void)catalog->ReadEntry(resource, [&](const ResourceEntry& entry) { packages = entry.packages; });
        }
        // A resource the catalogue does not name (yet): its load waited for
        // the configuration package, whose outcome is the reason.
        if (packages.empty())
            packages.push_back(kConfigPackageName);
        ovrarepo::Outcome chosen;
        int rank = -1; // 0: a success, 1: served with a reason, 2: a failure
        for (const std::string& p : packages) {
            ovrarepo::Outcome o;
            if (!ovrarepo::LastOutcomes::find(QString::fromStdString(p), &o))
                continue;
            const int r = !ovrarepo::Outcome::isSuccess(o.category)                    ? 2
                : o.category == ovrarepo::OutcomeCategory::ServedInstalled ? 1
                                                                           : 0;
            if (r > rank) {
                rank = r;
                chosen = o;
            }
        }
        if (rank < 0)
            return S_FALSE;
        BSTR text = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(chosen.message.utf16()),
                                      static_cast<UINT>(chosen.message.size()));
        if (!text)
            return E_OUTOFMEMORY;
        *category = static_cast<int32_t>(chosen.category);
        *code = chosen.code;
        *message = text;
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

bool OvraResourceManager::GetResourcePaths(const char* name, SAFEARRAY** folders, BSTR* runConfigPath)
{
    if (!name || !folders || !runConfigPath)
        return false;
    try {
        const std::string_view resource(name);
        if (resource.empty())
            return false;
        const QString& prefix = RunConfigPrefixes::forCurrentRoot();
        PathAnswer answer;
        bool copied = false;
        {
            // Only the lookup runs under the read locks: the names are copied
            // out, so the answer comes from one catalogue, and a reload (or a
            // SetArchitecture) waits for no file-system test.
            OvraReadLocker lock(reloadLock);
            if (!catalog->ReadEntry(resource, [&](const ResourceEntry& entry) {
                    copied = answer.copy(entry, prefix);
                }))
                return false;
        }
        if (!copied || !answer.build())
            return false;
        answer.release(folders, runConfigPath);
        return true;
    } catch (...) {
        return false;
    }
}

HRESULT OvraResourceManager::LoadResource(const char* name, IOvraResourceManagerCallback* callback)
{
    if (!name || !*name)
        return E_FAIL;
    if (ovrakit::ForeignQtCheck::refusesLoads())
        return E_FAIL;
    try {
        const std::string resource(name);
        OvraWriteLocker requests(requestLock);

        if (ovrafiles::isFolder(configPackageFolder())) {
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

    const QString folder = configPackageFolder();
    QByteArray plain;
    {
        std::string text;
        if (catalog->ReadConfigFile(text, folder) != CatalogResult::Ok) {
            qCDebug(ovraCatalogLog) << "catalogue unavailable: config.json in" << folder
                                    << "is missing or unreadable";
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
        if (!CatalogCipher::decryptBytes(key, iv, ciphertext, &plain)) {
            qCDebug(ovraCatalogLog) << "catalogue unavailable: config.json in" << folder
                                    << "does not decrypt with the key in" << CatalogKeyFile::path();
            return CatalogResult::Unavailable;
        }
    }
    // The parse consumes the text; its beginning is kept to word a failure.
    char probe[DecryptedText::kProbeBytes];
    const std::size_t probed = std::min<std::size_t>(sizeof probe, static_cast<std::size_t>(plain.size()));
    std::memcpy(probe, plain.constData(), probed);
    // The file's text is gone before the parse, and the parse frees the plain
    // text before it makes the entries: the peak is the parsed document and
    // little else.
    const CatalogResult parsed = catalog->ParseOwnedCatalog(std::move(plain));
    if (parsed != CatalogResult::BadContent)
        return parsed;
    if (DecryptedText::isFromAnotherKey(probe, probed)) {
        qCDebug(ovraCatalogLog) << "catalogue unavailable: config.json in" << folder
                                << "does not decrypt with the key in" << CatalogKeyFile::path()
                                << "(the padding fit by chance; the result is not text)";
        return CatalogResult::Unavailable;
    }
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
    OvraResourceDownload* download = OvraResourceDownload::instance();
    // Posted with the slot's registered argument types (its signature is the
    // contract with the download object), from the stored entry: the post
    // copies the package list itself. An unknown name goes with an empty
    // list, answered with failure.
    bool handedOver = false;
    const bool known = catalog->ReadEntry(name, [&](const ResourceEntry& entry) {
        handedOver = OvraResourceDownload::postLoad(download, name, entry.packages, mode, invoker);
    });
    if (!known)
        handedOver = OvraResourceDownload::postLoad(download, name, {}, mode, invoker);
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
    const std::string name = kConfigPackageName;
    const std::vector<std::string> packages{kConfigPackageName};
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
    if (!OvraResourceDownload::postLoad(download, name, packages, OvraModelLoadDownloadAllowed, invoker)) {
        // Never handed over: still ours, and holding a reference.
        qCDebug(ovraDeliveryLog) << "the download object refused the configuration download";
        delete invoker;
        return false;
    }
    return true;
}

} // namespace ovra
