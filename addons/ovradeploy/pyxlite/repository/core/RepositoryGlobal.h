// Export macro of the repository client's shared library.
#pragma once

#include <QtCore/qglobal.h>

#if defined(OVRAREPO_BUILD)
#define OVRAREPO_API Q_DECL_EXPORT
#else
#define OVRAREPO_API Q_DECL_IMPORT
#endif
