// A package source for benchmarks that stands for packages already installed
// and current: every fetch succeeds at once, inside fetch(), without a test of
// its own. The download's test of the folder after the loader decides whether
// the package is there, so a missing one still ends its request with failure.
// Installs itself as the process's package source for its lifetime. Counts
// its fetches.
//
// Thread contract: fetch() on the application thread, like every source;
// construct, destroy and read the counter from any thread.
#pragma once

#include "host/ZPackageSource.h"

#include <atomic>

class InstalledPackageSource : public ZPackageSource {
public:
    InstalledPackageSource();
    ~InstalledPackageSource() override;
    InstalledPackageSource(const InstalledPackageSource&) = delete;
    InstalledPackageSource& operator=(const InstalledPackageSource&) = delete;

    void fetch(const QString& package, ProgressFn progress, DoneFn done) override;

    int fetches() const { return fetches_.load(); }

private:
    std::atomic<int> fetches_{0};
};
