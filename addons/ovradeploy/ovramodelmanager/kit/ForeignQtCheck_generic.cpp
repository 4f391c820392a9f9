#include "ForeignQtCheck.h"

namespace ovrakit {

bool ForeignQtCheck::qt6CoreLoaded()
{
    return false; // no way to ask here; the host's build refuses Qt 6 instead
}

} // namespace ovrakit
