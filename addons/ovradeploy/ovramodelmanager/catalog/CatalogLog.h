// The logging category of the catalogue layer ("ovra.catalog"), for
// findings that are not returned to a caller.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCatalog)
