// The state of one download request in progress: the packages still to fetch,
// the folders fetched so far and the receiver of the answer.
//
// A value type. Every copy holds its own reference on the callback and its
// own guard on the invoker; destroying a copy drops them. Thread contract:
// the application thread only.
#pragma once

#include "ZResourceTaskInvoker.h"
#include "kit/IOvraResourceManager.h"
#include "kit/OvraRef.h"

#include <QPointer>
#include <QString>

#include <string>
#include <vector>

namespace ovra {

struct DownloadRequest {
    std::string name;
    OvraModelLoadMode mode = OvraModelLoadDownloadAllowed;
    std::vector<std::string> packages; // not yet finished; the last is being fetched
    std::vector<QString> paths;        // one per finished package, in the caller's order
    OvraRef<IOvraResourceManagerCallback> callback;
    QPointer<ZResourceTaskInvoker> invoker;
};

} // namespace ovra

// Callers name it unqualified.
using ovra::DownloadRequest;
