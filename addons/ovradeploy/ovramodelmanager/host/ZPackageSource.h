// The seam through which ZPluginLoader fetches packages.
//
// A package source makes <plug-in root>/<package> present and current. The
// process has at most one; the host installs it with setPackageSource(), or
// pyxlite builds the repository client named by the host settings on first
// use. Thread contract: fetch() is called on the application thread, and the
// source calls its callbacks there.
//
// The class itself is header-only, so that a source may live in a library
// below pyxlite (the repository client) without linking it.
#pragma once

#include "host/pyxliteglobal.h"

#include <QString>

#include <functional>

class ZPackageSource {
public:
    using ProgressFn = std::function<void(qint64 received, qint64 total)>;
    using DoneFn = std::function<void(bool ok, const QString& error)>;

    virtual ~ZPackageSource() = default;

    // Starts making `package` available. `done` is called once when it is
    // (possibly before fetch() returns); `progress` any number of times before.
    // `error` says why when `ok` is false; with `ok` true it is empty, or a
    // warning: the installed copy was served because the repository could
    // not be used (unreachable, refused index), and why.
    // The callbacks guard their own receivers: calling them late is safe.
    virtual void fetch(const QString& package, ProgressFn progress, DoneFn done) = 0;
};

namespace zpluginconfig {

// Installs the process's package source; not owned, and it must outlive its
// installation. nullptr goes back to the one the host settings name, if any.
// Any thread.
PYXLITE_API void setPackageSource(ZPackageSource* source);

// The source loaders fetch through; null when there is none. Any thread.
PYXLITE_API ZPackageSource* packageSource();

} // namespace zpluginconfig
