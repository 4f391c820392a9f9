// What every index the client accepts must hold, shared by the index
// fuzzers: only valid names, files, versions and digests, and the same
// contents when read back from its own JSON. Aborts the run otherwise.
#pragma once

#include "repository/trust/RepositoryIndex.h"

namespace ovrafuzz {

void checkIndex(const ovrarepo::RepositoryIndex& index);

} // namespace ovrafuzz
