/*
 * Answers each queued request with a queued call of its own, so a round trip costs two event
 * deliveries plus copying the arguments.
 */
#include "RoundTripEcho.h"

#include "delivery/OvraMetaTypes.h"

RoundTripEcho::RoundTripEcho(std::vector<QString> folders)
    : folders_(std::move(folders))
{
    // Qt can't queue a call whose argument types aren't registered.
    OvraMetaTypes::registerRequestTypes();
    OvraMetaTypes::registerResultTypes();
}

void RoundTripEcho::loadPlugin(std::string name, std::vector<std::string> packages, OvraModelLoadMode,
                               ZResourceTaskInvoker* invoker)
{
    const bool known = !packages.empty();
    QMetaObject::invokeMethod(invoker, "Invoke", Qt::QueuedConnection, Q_ARG(QString, QString::fromUtf8(name.c_str())),
                              Q_ARG(bool, known), Q_ARG(std::vector<QString>, folders_));
}
