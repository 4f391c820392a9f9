// The process-wide fixture of the benchmark run: one private deployment with
// the packages of three known resources installed (1, 2 and 4 packages) and
// a catalogue of a chosen size, managers obtained through the library's
// export as a host obtains them, and a way to run work on the application
// thread.
//
// Thread contract: instance(), useCatalog(), newManager() and shutdown() from
// the benchmark thread; the getters from any thread once instance() returned.
#pragma once

#include "BenchDeployment.h"

#include "kit/OvraResourceManager.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class BenchEnvironment {
public:
    struct Resource {
        std::string name;
        std::vector<std::string> packages;
        std::string runtimeConfig;
    };

    // Made on first use; failed() says whether the deployment could be made.
    static BenchEnvironment& instance();
    // Drops the managers' shared state and the deployment; the end of the run.
    static void shutdown();

    bool failed() const { return !deployment_.isValid(); }
    const BenchDeployment& deployment() const { return deployment_; }

    // The known resource with `packages` packages (1, 2 or 4), installed.
    const Resource& installedResource(int packages) const;

    // The catalogue document with `resources` generated resources plus the
    // known ones, and makes it the deployment's config.json. False when it
    // could not be written.
    bool useCatalog(int resources);
    const std::string& catalogJson(int resources);
    int currentCatalog() const { return current_; }

    // A manager with the reference its creator hands out, or null.
    static OvraResourceManager* newManager();

    // Runs `work` on the application thread and waits for it.
    static void onApplicationThread(const std::function<void()>& work);

private:
    BenchEnvironment();

    BenchDeployment deployment_;
    std::map<int, Resource> installed_;
    std::map<int, std::string> catalogs_;
    int current_ = -1;
};

// Releases a manager at the end of a scope.
class ManagerRef {
public:
    ManagerRef() : manager_(OvraRef<OvraResourceManager>::adopt(BenchEnvironment::newManager())) {}
    ManagerRef(const ManagerRef&) = delete;
    ManagerRef& operator=(const ManagerRef&) = delete;
    OvraResourceManager* get() const { return manager_.get(); }
    OvraResourceManager* operator->() const { return manager_.get(); }

private:
    OvraRef<OvraResourceManager> manager_;
};
