#include "MaintenanceSupport.h"

namespace ovrarepo {

// Out of line: the interface's type information lives in the library.
MaintenanceSupport::~MaintenanceSupport() = default;

} // namespace ovrarepo
