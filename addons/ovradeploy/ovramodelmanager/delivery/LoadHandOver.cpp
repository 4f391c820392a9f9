#include "LoadHandOver.h"

#include "OvraMetaTypes.h"
#include "OvraResourceDownload.h"

namespace ovra {

LoadHandOver::LoadHandOver(OvraResourceDownload* download)
    : QObject(nullptr)
{
    // The names the slot's signature uses; the connection takes their ids.
    OvraMetaTypes::registerRequestTypes();
    using Slot = void (OvraResourceDownload::*)(std::string, std::vector<std::string>, OvraModelLoadMode,
                                                ZResourceTaskInvoker*);
    connect(this, &LoadHandOver::load, download, static_cast<Slot>(&OvraResourceDownload::loadPlugin),
            Qt::QueuedConnection);
}

} // namespace ovra
