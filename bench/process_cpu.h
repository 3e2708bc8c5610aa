// CPU time of a running process from /proc/PID/stat, and how busy the
// machine is besides, for judging how far the figures of a run can be
// trusted.
#ifndef BENCH_PROCESS_CPU_H
#define BENCH_PROCESS_CPU_H

#include <sys/types.h>

#include <string>

struct ProcessCpu {
    double ownSeconds = 0.0;       // utime + stime: the process and all its threads
    double childrenSeconds = 0.0;  // cutime + cstime: its children it has waited for
};

// False after reporting.
bool readProcessCpu(pid_t pid, ProcessCpu& cpu);

// The 1, 5 and 15 minute load averages as /proc/loadavg gives them, or
// "unknown".
std::string loadAverages();

#endif
