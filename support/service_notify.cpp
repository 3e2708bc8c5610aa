#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A manager that has gone away would fail every keep-alive: say it once.
std::atomic<bool> reported{false};

void Send(const std::string& message)
{
    // 0: the variables stay, for the messages still to come.
    const int rc = sd_notify(0, message.c_str());
    if (rc < 0 && !reported.exchange(true)) {
        const char* socket = std::getenv("NOTIFY_SOCKET");
        std::fprintf(stderr, "cannot notify the service manager at %s: %s\n", socket ? socket : "?",
                     std::strerror(-rc));
    }
}

} // namespace

ServiceWatchdog ServiceWatchdogRequested()
{
    ServiceWatchdog watchdog;
    uint64_t usec = 0;
    // 0: the variables stay, for sd_notify; the daemon keeps them from the
    // programs it starts.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        const uint64_t longest = std::chrono::microseconds(kLongestServiceWatchdog).count();
        // Half of it in nanoseconds, so that a watchdog of 1 us still asks
        // for keep-alives.
        const std::chrono::nanoseconds half(std::min(usec, longest) * 500);
        watchdog.every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(half);
    }
    return watchdog;
}

void NotifyReady(ServiceWatchdog& watchdog, const char* status)
{
    std::string message = "READY=1\nSTATUS=";
    message += status;
    if (watchdog.every != std::chrono::steady_clock::duration::zero())
        message += "\nWATCHDOG=1";
    watchdog.last = std::chrono::steady_clock::now();
    Send(message);
}

bool NotifyAlive(ServiceWatchdog& watchdog, std::chrono::steady_clock::time_point now)
{
    if (watchdog.every == std::chrono::steady_clock::duration::zero())
        return false;
    // Waiting for every itself to pass, a loop that turns once a step would
    // send at the first turn after it: as much as a step late.
    if (now - watchdog.last + watchdog.step < watchdog.every)
        return false;
    watchdog.last = now;
    Send("WATCHDOG=1");
    return true;
}

std::chrono::steady_clock::duration UntilNextAlive(const ServiceWatchdog& watchdog,
                                                   std::chrono::steady_clock::time_point now)
{
    if (watchdog.every == std::chrono::steady_clock::duration::zero())
        return std::chrono::steady_clock::duration::max();
    const std::chrono::steady_clock::duration left = watchdog.last + watchdog.every - watchdog.step - now;
    return left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::steady_clock::duration::zero();
}

void NotifyStatus(const char* status)
{
    std::string message = "STATUS=";
    message += status;
    Send(message);
}

void NotifyStopping()
{
    Send("STOPPING=1");
}
