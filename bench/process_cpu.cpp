/*
 * Converts the clock ticks a process and its reaped children have used to seconds, and reads the
 * machine's load averages as text.
 */
#include "process_cpu.h"
#include "proc_stat.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

bool readProcessCpu(pid_t pid, ProcessCpu& cpu)
{
    const std::optional<ProcStat> stat = ReadProcStat(pid);
    if (!stat) {
        std::fprintf(stderr, "cannot read /proc/%d/stat\n", static_cast<int>(pid));
        return false;
    }
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    // A total since the process began: use over a window is the difference of two readings. cpu
    // stays untouched on failure.
    cpu.ownSeconds = static_cast<double>(stat->utime + stat->stime) / ticksPerSecond;
    cpu.childrenSeconds = static_cast<double>(stat->cutime + stat->cstime) / ticksPerSecond;
    return true;
}

std::string loadAverages()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(file >> one >> five >> fifteen))
        return "unknown";
    return one + " " + five + " " + fifteen;
}
