/*
 * What a C host needs from Qt to receive answers: an application object and
 * a way to run the calling thread's events. Written in C++, called from C.
 */
#ifndef OVRA_TEST_HOST_APPLICATION_H
#define OVRA_TEST_HOST_APPLICATION_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the process's QCoreApplication in the calling thread, and counts
 * every Qt warning printed from then on. */
void hostapp_start(void);
/* Runs the calling thread's events (deferred deletions included) until
 * done(context) is non-zero; 0 when timeout_ms passed first. Works on the
 * application thread and in any other thread. */
int hostapp_wait(int (*done)(void*), void* context, int timeout_ms);
/* Deletes the application object; the number of Qt warnings seen. */
int hostapp_stop(void);

#ifdef __cplusplus
}
#endif

#endif
