#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <atomic>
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
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        watchdog.every = std::chrono::microseconds(usec / 2);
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

void NotifyAlive(ServiceWatchdog& watchdog)
{
    if (watchdog.every == std::chrono::steady_clock::duration::zero())
        return;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (now - watchdog.last < watchdog.every)
        return;
    watchdog.last = now;
    Send("WATCHDOG=1");
}

std::chrono::steady_clock::duration UntilNextAlive(const ServiceWatchdog& watchdog)
{
    if (watchdog.every == std::chrono::steady_clock::duration::zero())
        return std::chrono::steady_clock::duration::max();
    const std::chrono::steady_clock::duration left =
        watchdog.last + watchdog.every - std::chrono::steady_clock::now();
    return left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::steady_clock::duration::zero();
}

void NotifyStopping()
{
    Send("STOPPING=1");
}
