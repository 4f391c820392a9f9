#include "DeliveryLog.h"

namespace ovra {

// Info and above by default: the debug lines explain failures that are
// answered, not errors of the library.
Q_LOGGING_CATEGORY(ovraDeliveryLog, "ovra.delivery", QtInfoMsg)

} // namespace ovra
