// Loads the component as a host does: the shared library at run time, its
// one export PyxGetKitClassObject, and the resource manager it hands out,
// used only through IOvraResourceManager. The library is never unloaded
// (its download service lives until the process ends).
//
// Thread contract: open() and the destructor on the main thread; the manager
// pointer may be used from any thread while the host lives.
#pragma once

#include "kit/IOvraResourceManager.h"
#include "kit/OvraRef.h"

#include <QString>

class QLibrary;

class ComponentHost {
public:
    ComponentHost();
    ~ComponentHost(); // releases the manager
    ComponentHost(const ComponentHost&) = delete;
    ComponentHost& operator=(const ComponentHost&) = delete;

    // The library to load: `option` (--library), else $OVRA_LIBRARY, else
    // <folder of the executable>/../LIBDIR/libovramodelmanager.so.0 (LIBDIR as
    // installed, e.g. lib or lib/x86_64-linux-gnu; lib in the build tree).
    [[nodiscard]] static QString libraryPath(const QString& option);

    // Loads the library and creates a manager; false with the reason.
    [[nodiscard]] bool open(const QString& path, QString* error);

    IOvraResourceManager* manager() const { return manager_.get(); }
    const QString& path() const { return path_; }

private:
    QLibrary* library_ = nullptr;
    OvraRef<IOvraResourceManager> manager_;
    QString path_;
};
