// What /proc/PID/stat says of a process (or of a thread, by its id): the
// scheduler's check that a process descends from it and its walk of a
// killed program's descendants, the tests' look at their children, and the
// benchmarks' CPU times all read it here.
#ifndef VALDOR_SUPPORT_PROC_STAT_H
#define VALDOR_SUPPORT_PROC_STAT_H

#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "file_handles.h"

struct ProcStat {
    std::string name;  // the command, without its parentheses
    char state = 0;    // 'R', 'S', 'Z', ...
    long parent = 0;
    long group = 0;
    long session = 0;
    long long utime = 0, stime = 0;    // its own, in clock ticks
    long long cutime = 0, cstime = 0;  // of the children it has reaped
};

// Nothing when the process is gone (a zombie is still there) or the file
// does not read as expected.
inline std::optional<ProcStat> ReadProcStat(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    // Close-on-exec: the scheduler reads it while its runners start commands.
    FilePtr file(std::fopen(path.c_str(), "re"));
    if (!file)
        return std::nullopt;
    // The line is far shorter than this; the name is at most 16 bytes.
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, file.get());
    buf[n] = '\0';
    // The name may hold blanks and parentheses: the fields follow the
    // last ')'.
    const char* open = std::strchr(buf, '(');
    const char* close = std::strrchr(buf, ')');
    if (open == nullptr || close == nullptr || close < open)
        return std::nullopt;
    ProcStat stat;
    stat.name.assign(open + 1, close);
    // Fields 3 to 6, then 14 to 17; 7 to 13 are skipped.
    if (std::sscanf(close + 1, " %c %ld %ld %ld %*s %*s %*s %*s %*s %*s %*s %lld %lld %lld %lld", &stat.state,
                    &stat.parent, &stat.group, &stat.session, &stat.utime, &stat.stime, &stat.cutime,
                    &stat.cstime) != 8)
        return std::nullopt;
    return stat;
}

#endif
