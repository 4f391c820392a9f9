// The logging category of the repository client ("ovra.repository"), for
// failures that are not returned to a caller.
#pragma once

#include <QLoggingCategory>

namespace ovrarepo {
Q_DECLARE_LOGGING_CATEGORY(lcRepository)
}
