// The logging category "ovra.catalog": why a catalogue could not be read or
// reloaded. Debug lines are off by default; QT_LOGGING_RULES="ovra.catalog.debug=true"
// switches them on. Never logs key material or catalogue contents.
#pragma once

#include "CatalogGlobal.h"

#include <QLoggingCategory>

namespace ovra {

// What Q_DECLARE_LOGGING_CATEGORY declares, exported: the kit logs its
// catalogue failures under the same category.
OVRA_CATALOG_API const QLoggingCategory& ovraCatalogLog();

} // namespace ovra

// Callers name these unqualified.
using ovra::ovraCatalogLog;
