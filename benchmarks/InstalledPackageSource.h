// A package source for benchmarks that serves only what is installed: a
// fetch succeeds, inside fetch(), when the package's folder is present, and
// fails otherwise. Installs itself as the process's package source for its
// lifetime. Counts its fetches.
//
// Thread contract: fetch() on the application thread, like every source;
// construct, destroy and read the counters from any thread.
#pragma once

#include "ZPackageSource.h"

#include <atomic>

class InstalledPackageSource : public ZPackageSource {
public:
    InstalledPackageSource();
    ~InstalledPackageSource() override;
    InstalledPackageSource(const InstalledPackageSource&) = delete;
    InstalledPackageSource& operator=(const InstalledPackageSource&) = delete;

    void fetch(const QString& package, ProgressFn progress, DoneFn done) override;

    int fetches() const { return fetches_.load(); }
    int missing() const { return missing_.load(); }

private:
    std::atomic<int> fetches_{0};
    std::atomic<int> missing_{0};
};
