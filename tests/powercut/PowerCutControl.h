// How a process on the power-cut simulator's mount cuts the power (or makes
// its disk fail): an extended attribute set on any path of the mount
// (PowerCutFs.cpp). The call that cuts fails (the file system ends without answering); what counts is that
// nothing done after it reaches the disk.
#pragma once

#include <sys/xattr.h>

namespace powercut {

inline void cutPowerAt(const char* pathOnMount) { (void)::setxattr(pathOnMount, "user.ovra.powercut", "1", 1, 0); }

// From now on every sync on the mount fails with EIO, as on a failing disk.
inline bool failSyncsAt(const char* pathOnMount) { return ::setxattr(pathOnMount, "user.ovra.failsync", "1", 1, 0) == 0; }

} // namespace powercut
