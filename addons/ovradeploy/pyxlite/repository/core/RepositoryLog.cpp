#include "RepositoryLog.h"

namespace ovrarepo {
// Debug lines off by default; info and above on.
Q_LOGGING_CATEGORY(lcRepository, "ovra.repository", QtInfoMsg)
}
