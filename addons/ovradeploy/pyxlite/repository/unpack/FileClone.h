// Makes one file share the data blocks of another (a reflink), where the
// file system can: the copy costs no new blocks, and a later write to either
// file gives that file blocks of its own, so neither can change the other.
// Never a hard link: an installed file may be edited in place. Where the
// platform or the file system cannot, says so, and the caller copies.
// Thread contract: any thread.
#pragma once

#include "RepositoryGlobal.h"

namespace ovrarepo {

class FileClone {
public:
    enum class Result : int { Cloned = 0, Unsupported = 1 };

    // Replaces all of `into`'s data (open for writing) by `from`'s (open for
    // reading); `into` then has `from`'s size. Unsupported, with the errno in
    // `err`, when the two cannot share blocks (another file system, one
    // without reflinks, or no such call here): `into` is unchanged.
    [[nodiscard]] static Result clone(int from, int into, int* err);
};

} // namespace ovrarepo
