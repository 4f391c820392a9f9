#include "InstalledPackageSource.h"

#include "host/zpluginconfig.h"

#include <QFileInfo>

InstalledPackageSource::InstalledPackageSource() { zpluginconfig::setPackageSource(this); }

InstalledPackageSource::~InstalledPackageSource()
{
    if (zpluginconfig::packageSource() == this)
        zpluginconfig::setPackageSource(nullptr);
}

void InstalledPackageSource::fetch(const QString& package, ProgressFn, DoneFn done)
{
    fetches_.fetch_add(1, std::memory_order_relaxed);
    if (QFileInfo(zpluginconfig::getPluginResourcePath(package, QString())).isDir()) {
        done(true, QString());
        return;
    }
    missing_.fetch_add(1, std::memory_order_relaxed);
    done(false, QStringLiteral("package %1 is not installed").arg(package));
}
