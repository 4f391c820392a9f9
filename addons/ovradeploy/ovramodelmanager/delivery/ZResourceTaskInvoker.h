// Carries the answer of one load request into the thread that made it.
//
// Made in the requesting thread, holding (one reference to) the caller's
// callback and, for requests parked while the catalogue package is fetched,
// the request's load mode. The download machinery keeps its pointer and posts
// "Invoke" and then "deleteLater" to it; Qt runs both in the invoker's thread.
// Thread contract: construct, set up, invoke and destroy in the invoker's own
// thread; other threads only read loadMode() after set-up and post to it.
#pragma once

#include "kit/IOvraResourceManager.h"
#include "kit/OvraRef.h"

#include <QObject>
#include <QString>

#include <string>
#include <vector>

namespace ovra {

class ZResourceTaskInvoker : public QObject {
    Q_OBJECT
public:
    explicit ZResourceTaskInvoker(QObject* parent);
    ~ZResourceTaskInvoker() override;

    // Holds `callback` (taking a reference) in place of the one held before.
    void setCallback(IOvraResourceManagerCallback* callback);
    void setLoadMode(OvraModelLoadMode mode);
    OvraModelLoadMode loadMode() const;

    // Posts "Invoke" with the answer and then "deleteLater" to `invoker`.
    // False when Qt refused the first post; the invoker is then untouched.
    static bool postAnswer(ZResourceTaskInvoker* invoker, const QString& name, bool success,
                           const std::vector<QString>& paths);

public slots:
    // Calls the held callback with the answer; nothing without a callback.
    void Invoke(QString, bool, std::vector<QString>);

private:
    OvraRef<IOvraResourceManagerCallback> callback;
    OvraModelLoadMode loadMode_ = OvraModelLoadDownloadAllowed;
};

} // namespace ovra

// Callers name it unqualified.
using ovra::ZResourceTaskInvoker;
