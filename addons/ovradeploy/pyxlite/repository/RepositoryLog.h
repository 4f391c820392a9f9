// The logging category of the repository client: failures it does not
// return (clean-up that could not be done) are logged here.
#pragma once

#include <QLoggingCategory>

namespace ovrarepo {
Q_DECLARE_LOGGING_CATEGORY(lcRepository)
}
