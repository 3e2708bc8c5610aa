// The scheduler's clock, as a seam a test can replace: milliseconds of
// CLOCK_BOOTTIME, the clock that sysinfo's uptime reads (it counts the
// time the board was suspended), and a sleep until a time of that clock.
#ifndef PACER_CLOCK_H
#define PACER_CLOCK_H

struct PacerClock {
    // Milliseconds since boot.
    long long (*now_ms)(void* context);
    // Sleeps until now_ms reaches deadline_ms, or until a signal arrives:
    // SIGINT cuts the wait short, and the caller looks at its stop flag.
    void (*sleep_until_ms)(void* context, long long deadline_ms);
    void* context;
};

// The real clock.
const PacerClock& BootClock();

#endif
