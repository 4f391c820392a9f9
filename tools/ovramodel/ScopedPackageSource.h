// Installs a package source for the process while it lives and, when it goes
// (on every path out), returns the process to the source the host settings
// name (zpluginconfig::setPackageSource(nullptr)). The source must outlive
// it. Thread contract: application thread, as for every package source.
#pragma once

#include "host/ZPackageSource.h"

class ScopedPackageSource {
public:
    explicit ScopedPackageSource(ZPackageSource* source) { zpluginconfig::setPackageSource(source); }
    ~ScopedPackageSource() { zpluginconfig::setPackageSource(nullptr); }
    ScopedPackageSource(const ScopedPackageSource&) = delete;
    ScopedPackageSource& operator=(const ScopedPackageSource&) = delete;
};
