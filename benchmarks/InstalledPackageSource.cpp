/*
 * Registers itself as the package source while it lives, and reports success for each fetch before
 * returning, only counting the call.
 */
#include "InstalledPackageSource.h"

#include "host/zpluginconfig.h"

InstalledPackageSource::InstalledPackageSource() { zpluginconfig::setPackageSource(this); }

InstalledPackageSource::~InstalledPackageSource()
{
    // A source set later stays registered.
    if (zpluginconfig::packageSource() == this)
        zpluginconfig::setPackageSource(nullptr);
}

void InstalledPackageSource::fetch(const QString&, ProgressFn, DoneFn done)
{
    fetches_.fetch_add(1, std::memory_order_relaxed);
    done(true, QString());
}
