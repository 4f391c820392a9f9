#include "ZResourceTaskInvoker.h"

#include "OvraMetaTypes.h"
#include "PathPointers.h"

#include <QMetaMethod>

#include <memory>

namespace ovra {

namespace {

// A method of the invoker by its normalised signature, looked up once: the
// answer of every request is posted through it, and a search of the
// signature strings on each post would cost more than the post itself.
QMetaMethod invokerMethod(const char* signature)
{
    const QMetaObject& meta = ZResourceTaskInvoker::staticMetaObject;
    return meta.method(meta.indexOfMethod(signature));
}

} // namespace

ZResourceTaskInvoker::ZResourceTaskInvoker(QObject* parent)
    : QObject(parent)
{
}

// The held reference goes with the invoker, in the invoker's thread.
ZResourceTaskInvoker::~ZResourceTaskInvoker() = default;

void ZResourceTaskInvoker::setCallback(IOvraResourceManagerCallback* newCallback)
{
    callback.reset(newCallback);
}

void ZResourceTaskInvoker::setLoadMode(OvraModelLoadMode mode) { loadMode_ = mode; }

OvraModelLoadMode ZResourceTaskInvoker::loadMode() const { return loadMode_; }

void ZResourceTaskInvoker::Invoke(QString name, bool success, std::vector<QString> paths)
{
    if (!callback)
        return;
    // Callers get a non-null array also for zero paths.
    const PathPointers pointers(paths);
    const QByteArray utf8 = name.toUtf8();
    callback->OnResourceLoaded(utf8.constData(), success, pointers.data(), pointers.count());
}

bool ZResourceTaskInvoker::postAnswer(ZResourceTaskInvoker* invoker, const QString& name, bool success,
                                      const std::vector<QString>& paths)
{
    if (!invoker)
        return false;
    // The folder list travels under its registered name; Qt must know it even
    // on paths that never created the download object.
    static const QMetaMethod invoke = [] {
        OvraMetaTypes::registerResultTypes();
        return invokerMethod("Invoke(QString,bool,std::vector<QString>)");
    }();
    static const QMetaMethod deleteLater = invokerMethod("deleteLater()");
    if (!invoke.invoke(invoker, Qt::QueuedConnection, Q_ARG(QString, name), Q_ARG(bool, success),
                       Q_ARG(std::vector<QString>, paths)))
        return false;
    // Queued after Invoke, so the answer runs before the deletion.
    deleteLater.invoke(invoker, Qt::QueuedConnection);
    return true;
}

} // namespace ovra
