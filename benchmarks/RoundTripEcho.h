// The far end of a bare queued round trip, the limit of the LoadResource
// benchmarks: lives in the application thread, takes a request with the
// argument types of the manager's hand-over (name, package list, load mode,
// invoker) and at once queues the answer with the argument types of the
// invoker's Invoke (name, success, folders) back to the invoker.
//
// Thread contract: create anywhere, move to the application thread; the slot
// runs there.
#pragma once

#include "delivery/ZResourceTaskInvoker.h"
#include "kit/IOvraResourceManager.h"

#include <QObject>
#include <QString>

#include <string>
#include <vector>

class RoundTripEcho : public QObject {
    Q_OBJECT
public:
    explicit RoundTripEcho(std::vector<QString> folders);

public slots:
    void loadPlugin(std::string name, std::vector<std::string> packages, OvraModelLoadMode mode,
                    ZResourceTaskInvoker* invoker);

private:
    std::vector<QString> folders_;
};
