// Telling the service manager how a daemon is doing, when it started the
// daemon with a notification socket (systemd's Type=notify): ready, still
// alive while its main loop turns, stopping. Started any other way there is
// no socket, and every call does nothing.
#ifndef SUPPORT_SERVICE_NOTIFY_H
#define SUPPORT_SERVICE_NOTIFY_H

#include <chrono>

// The keep-alives the manager asked for. They are sent from the main loop
// itself, never from a thread of their own, so that a loop that hangs
// stops them and the manager restarts the daemon.
struct ServiceWatchdog {
    // Zero when the manager wants none: half its WATCHDOG_USEC, as it asks.
    std::chrono::steady_clock::duration every{};
    // How far apart the loop's calls of NotifyAlive come, when it cannot
    // call it whenever it likes: a loop that turns once a second sets a
    // second, and each keep-alive then goes out at the last turn before
    // every has passed, not at the first one after. Zero for a loop that
    // waits as UntilNextAlive says.
    std::chrono::steady_clock::duration step{};
    std::chrono::steady_clock::time_point last{};
};

// The longest watchdog taken from WATCHDOG_USEC; a longer one is read as
// this. Keep-alives more often than asked do no harm, and the sums of the
// clock stay far from overflowing.
inline constexpr std::chrono::hours kLongestServiceWatchdog{24};

// What the manager asked for. Reads the environment: call it before any
// thread starts.
ServiceWatchdog ServiceWatchdogRequested();

// READY=1 with status as STATUS= (shown by systemctl status), and the first
// keep-alive.
void NotifyReady(ServiceWatchdog& watchdog, const char* status);

// WATCHDOG=1 at now when the next call, step later, would come after every
// has passed since the last: so the keep-alives are never more than every
// apart, when the calls come on time. Nothing otherwise. True when it sent.
bool NotifyAlive(ServiceWatchdog& watchdog,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// How long the main loop may wait after now before it has to call
// NotifyAlive; max() when the manager wants no keep-alives.
std::chrono::steady_clock::duration
UntilNextAlive(const ServiceWatchdog& watchdog,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// STATUS= alone: what the daemon is doing changed while it runs.
void NotifyStatus(const char* status);

// STOPPING=1, on the way out.
void NotifyStopping();

// The variables through which the manager speaks to the daemon itself;
// the programs a daemon starts must not see them.
inline constexpr const char* kServiceNotifyVariables[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};

#endif
