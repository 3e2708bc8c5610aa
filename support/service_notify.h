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
    std::chrono::steady_clock::time_point last{};
};

// What the manager asked for. Reads the environment: call it before any
// thread starts.
ServiceWatchdog ServiceWatchdogRequested();

// READY=1 with status as STATUS= (shown by systemctl status), and the first
// keep-alive.
void NotifyReady(ServiceWatchdog& watchdog, const char* status);

// WATCHDOG=1 once every has passed since the last; nothing otherwise.
void NotifyAlive(ServiceWatchdog& watchdog);

// How long the main loop may wait before it has to call NotifyAlive; max()
// when the manager wants no keep-alives.
std::chrono::steady_clock::duration UntilNextAlive(const ServiceWatchdog& watchdog);

// STOPPING=1, on the way out.
void NotifyStopping();

// The variables through which the manager speaks to the daemon itself;
// the programs a daemon starts must not see them.
inline constexpr const char* kServiceNotifyVariables[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};

#endif
