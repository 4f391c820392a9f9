// A test and diagnostics seam: a process-wide function called at each named
// step of an install or removal, so that a test can stop a process (raise(SIGKILL)) at
// exactly that point and check what a restart finds. Empty by default; the
// client never depends on it.
//
// The steps of one install, in order ("unpacking" may come before or after
// "downloaded": the archive is unpacked into staging as its chunks are verified):
//   "room"        the free-space check is about to read the installed
//                 manifests and the file system (on its own thread)
//   "reuse-chosen" the files already here that stand in for their chunks
//                 were found and checked, none of them used yet (on the
//                 first verifying thread)
//   "downloaded"  the partial file holds every chunk, each verified; staging
//                 may hold part of the package
//   "verified"    the whole archive's SHA-256 matches the index
//   "unpacking"   part of the archive is unpacked into staging (once per install,
//                 only when unpacking takes more than one step)
//   "staged"      staging holds the whole package
//   "journaled"   the pending record naming the new version is written; the
//                 old version and its record are still in place
//   "exchanged"   the new version is in place (renamed or swapped); the old
//                 one, if any, sits in staging; the pending record is not yet
//                 renamed over the record
//   "recorded"    the record names the new version; the old copy not yet
//                 moved into the trash
//   "installed"   the old copy is in the trash; the partial file not yet;
//                 both are deleted after the answer (on a pool thread)
//
// The steps of one removal (PackageStore::remove):
//   "unrecorded"  the record is gone; the folder is still whole in place
//   "trashed"     the folder is in the trash, not yet deleted
//   "deleting"    one entry below a folder being deleted is gone (once per
//                 entry, also when staging or a replaced version is deleted)
//
// Thread contract: set it before the first fetch starts (or after the last
// ends); the hook is called synchronously: for "room" and "reuse-chosen" on
// the threads named above, for the other steps up to "staged" on
// the application thread (when the workers' report arrives there), for the
// others on the thread that installs, "deleting" also on the pool thread
// that empties the trash after an install.
#pragma once

#include "RepositoryGlobal.h"

#include <functional>

namespace ovrarepo {

using InstallStepHook = std::function<void(const char* step)>;

// Replaces the hook; an empty function removes it.
OVRAREPO_API void setInstallStepHook(InstallStepHook hook);

// Calls the hook, if one is set, with `step`.
void installStep(const char* step);

} // namespace ovrarepo
