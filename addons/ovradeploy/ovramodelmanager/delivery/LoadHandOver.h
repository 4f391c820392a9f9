// Sends the queued call "loadPlugin" to the download object from any thread.
//
// One signal with the slot's four argument types, connected once, queued, to
// the slot loadPlugin of one download object. The connection keeps the ids of
// the registered argument types, so a request posted by emitting the signal
// is copied and queued without Qt looking the four types up by their names
// (which a call by QMetaMethod::invoke does on every request).
//
// Thread contract: made and connected once (by the download object's
// creator, before the object is published); the signal may then be emitted
// from any thread, concurrently. The slot runs in the download object's
// thread, on a later pass of its loop, as any queued call does.
#pragma once

#include "ZResourceTaskInvoker.h"
#include "kit/IOvraResourceManager.h"

#include <QObject>

#include <string>
#include <vector>

namespace ovra {

class OvraResourceDownload;

class LoadHandOver : public QObject {
    Q_OBJECT
public:
    // Connects the signal to `download`'s slot loadPlugin; `download` must
    // outlive this object or be deleted after it.
    explicit LoadHandOver(OvraResourceDownload* download);

signals:
    // The queued call copies the arguments once, by their type ids.
    void load(const std::string& name, const std::vector<std::string>& packages, OvraModelLoadMode mode,
              ZResourceTaskInvoker* invoker);
};

} // namespace ovra

// Callers name it unqualified.
using ovra::LoadHandOver;
