// The scheduler's clock, as a seam a test can replace: milliseconds of
// CLOCK_BOOTTIME, the clock that sysinfo's uptime reads (it counts the
// time the board was suspended), and a sleep until a time of that clock.
#ifndef PACER_CLOCK_H
#define PACER_CLOCK_H

#include "file_handles.h"

struct PacerClock {
    // Milliseconds since boot.
    long long (*now_ms)(void* context);
    // Sleeps until now_ms reaches deadline_ms, or until a stop is asked
    // for (a signal, a wake descriptor): the caller looks at its stop flag.
    void (*sleep_until_ms)(void* context, long long deadline_ms);
    void* context;
};

// The real clock. A sleep waits on a timer of the boot clock, set to the
// absolute deadline (however late the call comes, it wakes on time, and
// right after a resume from suspend), and on a wake descriptor.
class BootClock {
public:
    BootClock() = default;
    BootClock(const BootClock&) = delete;
    BootClock& operator=(const BootClock&) = delete;

    // Opens the timer, close-on-exec; wake_fd (-1 for none) ends every
    // sleep once it is readable. Returns false after reporting.
    bool Open(int wake_fd);
    PacerClock seam() { return PacerClock{NowMs, SleepUntilMs, this}; }

    static long long NowMs(void* context);
    static void SleepUntilMs(void* context, long long deadline_ms);

private:
    FileDescriptor timer_;
    int wake_fd_ = -1;
};

#endif
