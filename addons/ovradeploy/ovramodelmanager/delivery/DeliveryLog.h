// The logging category "ovra.delivery": load requests answered with failure
// for want of the machinery to carry them (no download object, a queued call
// Qt refused). Debug lines are off by default;
// QT_LOGGING_RULES="ovra.delivery.debug=true" switches them on.
#pragma once

#include <QLoggingCategory>

namespace ovra {

Q_DECLARE_LOGGING_CATEGORY(ovraDeliveryLog)

} // namespace ovra

// Callers name it unqualified.
using ovra::ovraDeliveryLog;
