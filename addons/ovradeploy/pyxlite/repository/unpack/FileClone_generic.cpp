// Elsewhere: no reflinks; the caller copies.
#include "FileClone.h"

#include <cerrno>

namespace ovrarepo {

FileClone::Result FileClone::clone(int, int, int* err)
{
    *err = ENOTSUP;
    return Result::Unsupported;
}

} // namespace ovrarepo
