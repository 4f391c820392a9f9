/* Process-wide state of a library that a plug-in and its host both hold:
 * linked into each, it is two counters in one process. */
#include "ProbeState.h"

int probeCalls = 0;

int probeCount(void)
{
    return ++probeCalls;
}
