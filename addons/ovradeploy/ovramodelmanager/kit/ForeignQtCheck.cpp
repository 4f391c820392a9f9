#include "ForeignQtCheck.h"

#include "delivery/DeliveryLog.h"

#include <QCoreApplication>

#include <atomic>

namespace ovrakit {

bool ForeignQtCheck::refusesLoads()
{
    // With our own application object the host runs Qt 5's event loop, whatever
    // else it has loaded.
    if (QCoreApplication::instance() != nullptr || !qt6CoreLoaded())
        return false;
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        qCWarning(ovraDeliveryLog).noquote()
            << "LoadResource refused: this process has a Qt 6 core library loaded and no Qt 5 application object. "
               "The component runs on Qt 5 (5.15) and needs the host's Qt 5 QCoreApplication and event loop; "
               "a Qt 6 host would never get an answer. Build the host with Qt 5.";
    return true;
}

} // namespace ovrakit
