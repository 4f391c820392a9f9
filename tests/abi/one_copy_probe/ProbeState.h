/* A counter with process-wide state, compiled into both the probe plug-in and
 * the probe host: the fault the one-copy check exists to find. */
#pragma once

extern int probeCalls;
int probeCount(void);
