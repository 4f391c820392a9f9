/*
 * Defines the logging category under which clean-up failures are reported.
 */
#include "RepositoryLog.h"

namespace ovrarepo {
Q_LOGGING_CATEGORY(lcRepository, "ovra.repository")
}
