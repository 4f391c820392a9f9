// How often the host's look-alike classes (HostLookalikes*.cpp) were called.
#pragma once

#include <atomic>

extern std::atomic<int> hostLookalikeCallCount;
