#include "clock.h"
#include "diagnostics.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

bool BootClock::Open(int wake_fd)
{
    timer_ = FileDescriptor(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer_.valid()) {
        warnErrno("cannot open a timer of the boot clock");
        return false;
    }
    wake_fd_ = wake_fd;
    return true;
}

long long BootClock::NowMs(void*)
{
    timespec now{};
    // Cannot fail for a clock the kernel has had since 2.6.39.
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void BootClock::SleepUntilMs(void* context, long long deadline_ms)
{
    BootClock& clock = *static_cast<BootClock*>(context);
    itimerspec until{};
    until.it_value.tv_sec = static_cast<time_t>(deadline_ms / 1000);
    until.it_value.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1000000;
    // A deadline of 0 would disarm the timer; it has passed anyway.
    if (until.it_value.tv_sec == 0 && until.it_value.tv_nsec == 0)
        return;
    if (timerfd_settime(clock.timer_.get(), TFD_TIMER_ABSTIME, &until, nullptr) != 0) {
        warnErrno("timerfd_settime");
        return;
    }
    pollfd waits[2] = {{clock.timer_.get(), POLLIN, 0}, {clock.wake_fd_, POLLIN, 0}};
    const nfds_t count = clock.wake_fd_ >= 0 ? 2 : 1;
    // An early return, by a signal or the wake descriptor, is the caller's
    // to handle: it looks at its stop flag and sleeps again.
    if (poll(waits, count, -1) < 0) {
        if (errno != EINTR)
            warnErrno("poll");
        return;
    }
    if (waits[0].revents & POLLIN) {
        uint64_t expirations = 0;
        (void)!read(clock.timer_.get(), &expirations, sizeof expirations);
    }
}
