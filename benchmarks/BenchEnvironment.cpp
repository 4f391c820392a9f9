/*
 * Keeps one lazily built deployment with three installed resources and swaps its catalogue between
 * sizes. The constructor installs the packages and writes a first catalogue for 1000 resources;
 * useCatalog() rewrites config.json only when the size changes, from JSON that catalogJson()
 * generates once per size.
 */
#include "BenchEnvironment.h"

#include "CatalogGenerator.h"

#include "kit/IOvraResourceManager.h"
#include "kit/OvraKitEntryPoint.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>


namespace {

std::unique_ptr<BenchEnvironment>& holder()
{
    static std::unique_ptr<BenchEnvironment> environment;
    return environment;
}

} // namespace

BenchEnvironment& BenchEnvironment::instance()
{
    std::unique_ptr<BenchEnvironment>& env = holder();
    if (!env)
        env.reset(new BenchEnvironment());
    return *env;
}

void BenchEnvironment::shutdown() { holder().reset(); }

BenchEnvironment::BenchEnvironment()
{
    if (!deployment_.isValid())
        return;
    // A count of 2 gives bench.p2 with the packages bench.p2.part0 and bench.p2.part1 and the run
    // configuration bench.p2.json.
    for (int count : {1, 2, 4}) {
        Resource r;
        r.name = "bench.p" + std::to_string(count);
        r.runtimeConfig = r.name + ".json";
        for (int i = 0; i < count; ++i)
            r.packages.push_back(r.name + ".part" + std::to_string(i));
        bool ok = deployment_.writeRunConfig(QString::fromStdString(r.runtimeConfig));
        for (const std::string& p : r.packages)
            ok = ok && deployment_.installPackage(QString::fromStdString(p));
        if (!ok)
            return;
        installed_[count] = r;
    }
    (void)useCatalog(1000);
}

const BenchEnvironment::Resource& BenchEnvironment::installedResource(int packages) const
{
    // Throws std::out_of_range for a count that was not installed, also when the constructor
    // returned early.
    return installed_.at(packages);
}

const std::string& BenchEnvironment::catalogJson(int resources)
{
    auto it = catalogs_.find(resources);
    if (it == catalogs_.end()) {
        CatalogGenerator generator(resources);
        for (const auto& r : installed_)
            generator.addFixed({r.second.name, r.second.runtimeConfig, r.second.packages});
        it = catalogs_.emplace(resources, generator.json()).first;
    }
    // Map nodes stay in place, so this reference survives the insertion of other sizes.
    return it->second;
}

bool BenchEnvironment::useCatalog(int resources)
{
    if (current_ == resources)
        return true;
    if (!deployment_.writeCatalog(catalogJson(resources)))
        return false;
    current_ = resources;
    return true;
}

OvraResourceManager* BenchEnvironment::newManager()
{
    void* object = nullptr;
    if (PyxGetKitClassObject(&CLSID_OvraResourceManager, &object) != S_OK || !object)
        return nullptr;
    // The void pointer stands for the interface, so it is cast to that first; the second cast then
    // adjusts the address to the class.
    return static_cast<OvraResourceManager*>(static_cast<IOvraResourceManager*>(object));
}

void BenchEnvironment::onApplicationThread(const std::function<void()>& work)
{
    QCoreApplication* app = QCoreApplication::instance();
    // A blocking queued call to the current thread would deadlock, so the work runs directly
    // there, as it does without an application object.
    if (!app || app->thread() == QThread::currentThread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(app, work, Qt::BlockingQueuedConnection);
}
