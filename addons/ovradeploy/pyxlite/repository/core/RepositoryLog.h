// The logging category of the repository client, "ovra.repository": failures
// it does not return (clean-up that could not be done) are warnings; what it
// skips or gives up on quietly is logged at debug level, which is off unless
// switched on (QT_LOGGING_RULES="ovra.repository.debug=true").
#pragma once

#include "RepositoryGlobal.h"

#include <QLoggingCategory>

namespace ovrarepo {
// Q_DECLARE_LOGGING_CATEGORY, exported: pyxlite logs here too.
OVRAREPO_API const QLoggingCategory& lcRepository();
}
