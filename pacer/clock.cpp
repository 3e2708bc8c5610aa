#include "clock.h"

#include <time.h>

#include <cerrno>
#include <cstdio>

namespace {

long long BootNowMs(void*)
{
    timespec now{};
    // Cannot fail for a clock the kernel has had since 2.6.39.
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void BootSleepUntilMs(void*, long long deadline_ms)
{
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadline_ms / 1000);
    until.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1000000;
    // An absolute time: however late this call comes, it wakes on time,
    // and an early wake by a signal is the caller's to handle.
    const int rc = clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr);
    if (rc != 0 && rc != EINTR) {
        errno = rc;
        perror("clock_nanosleep");
    }
}

const PacerClock boot_clock = {BootNowMs, BootSleepUntilMs, nullptr};

} // namespace

const PacerClock& BootClock()
{
    return boot_clock;
}
