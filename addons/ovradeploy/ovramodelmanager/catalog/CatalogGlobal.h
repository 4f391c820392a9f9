// Export macro of the catalogue's shared library (libovracatalog). The
// component and the tool both use the catalogue; as a library of its own it
// is loaded once into a process that holds both, with one copy of its
// process-wide state (the engine table, the logging category). Everything
// else in it stays hidden.
#pragma once

#include <QtCore/qglobal.h>

#if defined(OVRA_CATALOG_BUILD)
#define OVRA_CATALOG_API Q_DECL_EXPORT
#else
#define OVRA_CATALOG_API Q_DECL_IMPORT
#endif
