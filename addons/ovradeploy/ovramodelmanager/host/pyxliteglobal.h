// Export macro of the host utility library that supplies plug-in folders,
// the plug-in loader and AES decryption.
#pragma once

#include <QtCore/qglobal.h>

#if defined(PYXLITE_BUILD)
#define PYXLITE_API Q_DECL_EXPORT
#else
#define PYXLITE_API Q_DECL_IMPORT
#endif
