// Seams of the time helpers (cas.cpp) for the tests: the time stamps of a
// given moment, the uptime through a given sysinfo call, and the condition
// waits through a given timed wait. The public functions call these with
// the real clock, sysinfo and pthread_cond_timedwait.
#ifndef GENERALFCE_CAS_INTERNAL_H
#define GENERALFCE_CAS_INTERNAL_H

#include <pthread.h>
#include <sys/sysinfo.h>
#include <ctime>

namespace cas_internal {

// TiskTed, TiskRokTyden, TiskTed2 and TiskTed3 of the moment when.
int tiskTedAt(char* buf, int size, time_t when);
int tiskRokTydenAt(char* buf, int size, time_t when);
int tiskTed2At(char* buf, int size, time_t when);
int tiskTed3At(char* buf, int size, time_t when);

using SysinfoCall = int (*)(struct sysinfo*);
long long uptimeVia(SysinfoCall call);

using TimedWait = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
int waitOnConditionVia(TimedWait wait, bool* flag, pthread_cond_t* cond, pthread_mutex_t* mutex, int seconds,
                       int milliseconds);
int waitOnConditionVia(TimedWait wait, bool* flag, pthread_cond_t* cond, pthread_mutex_t* mutex, int seconds);

} // namespace cas_internal

#endif
