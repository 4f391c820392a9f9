/*
 * Defines lcCatalog(), which creates its logging category on the first call.
 */
#include "CatalogLog.h"

Q_LOGGING_CATEGORY(lcCatalog, "ovra.catalog")
