// Time, sleep and wait helpers of the general library (Part 3.3).
#include "generalfce.h"

#include <sys/sysinfo.h>

#include <ctime>

void MySleep(long seconds, long nanoseconds)
{
    timespec t{};
    t.tv_sec = seconds;
    t.tv_nsec = nanoseconds;
    nanosleep(&t, nullptr);
}

long long getUptime()
{
    struct sysinfo info {};
    if (sysinfo(&info) != 0)
        return 36000;
    return static_cast<long long>(info.uptime);
}
