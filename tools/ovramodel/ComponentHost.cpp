/*
 * libraryPath() picks the file; open() then checks it, loads it, resolves its export and asks that
 * for the manager. Each step needs the one before, and the first to fail writes its reason to
 * *error, which must not be null, and returns false. Call open() once per host.
 */
#include "ComponentHost.h"

#include "kit/OvraKitEntryPoint.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

namespace {

// The 32-bit cast and the padding give eight digits every time: 1 prints as 0x00000001.
QString hresultText(HRESULT hr) { return QStringLiteral("0x%1").arg(static_cast<quint32>(hr), 8, 16, QLatin1Char('0')); }

} // namespace

ComponentHost::ComponentHost() = default;

// Members are released after this body, so the manager's code must still be mapped then; deleting
// a QLibrary does not unload it.
ComponentHost::~ComponentHost()
{
    // The QLibrary object goes; the library stays loaded.
    delete library_;
}

QString ComponentHost::libraryPath(const QString& option)
{
    if (!option.isEmpty())
        return option;
    // Set but empty counts as unset.
    const QString fromEnv = qEnvironmentVariable("OVRA_LIBRARY");
    if (!fromEnv.isEmpty())
        return fromEnv;
    // The library folder of the installed tree; the build tree keeps every
    // library in lib/.
    const QString bin = QCoreApplication::applicationDirPath();
    const QString installed =
        QDir::cleanPath(bin + QStringLiteral("/../" OVRA_TOOL_LIBDIR "/" OVRA_COMPONENT_SONAME));
    if (QFileInfo::exists(installed))
        return installed;
    return QDir::cleanPath(bin + QStringLiteral("/../lib/" OVRA_COMPONENT_SONAME));
}

bool ComponentHost::open(const QString& path, QString* error)
{
    // An absolute path keeps the loader from searching its own folders for a bare file name.
    path_ = QFileInfo(path).absoluteFilePath();
    if (!QFileInfo(path_).isFile()) {
        *error = QStringLiteral("the component library %1 does not exist (give --library or set OVRA_LIBRARY)").arg(path_);
        return false;
    }
    library_ = new QLibrary(path_);
    if (!library_->load()) {
        *error = QStringLiteral("cannot load the component library: %1").arg(library_->errorString());
        return false;
    }
    const auto getClassObject = reinterpret_cast<PyxGetKitClassObjectFunction>(library_->resolve("PyxGetKitClassObject"));
    if (!getClassObject) {
        *error = QStringLiteral("%1 does not export PyxGetKitClassObject").arg(path_);
        return false;
    }
    void* object = nullptr;
    const HRESULT hr = getClassObject(&CLSID_OvraResourceManager, &object);
    // A success code with a null object is a failure too, so attach() gets a real pointer.
    if (FAILED(hr) || !object) {
        *error = QStringLiteral("the component refused to create its resource manager (%1)").arg(hresultText(hr));
        return false;
    }
    manager_.attach(static_cast<IOvraResourceManager*>(object));
    return true;
}
