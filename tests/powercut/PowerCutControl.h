// How a process on the power-cut simulator's mount cuts the power: one
// extended attribute set on any path of the mount (PowerCutFs.cpp). The call
// itself fails (the file system ends without answering); what counts is that
// nothing done after it reaches the disk.
#pragma once

#include <sys/xattr.h>

namespace powercut {

inline void cutPowerAt(const char* pathOnMount) { (void)::setxattr(pathOnMount, "user.ovra.powercut", "1", 1, 0); }

} // namespace powercut
