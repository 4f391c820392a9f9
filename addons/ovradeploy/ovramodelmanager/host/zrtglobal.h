// Export macro of the host run-time library that supplies per-user settings.
#pragma once

#include <QtCore/qglobal.h>

#if defined(ZRT_BUILD)
#define ZRT_API Q_DECL_EXPORT
#else
#define ZRT_API Q_DECL_IMPORT
#endif
