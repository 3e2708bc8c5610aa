// The service manager's side of the notification protocol, for tests: a
// Unix datagram socket in a temporary directory, named by the NOTIFY_SOCKET
// a daemon under test is started with, and the messages that arrive on it.
#ifndef TESTS_NOTIFY_SOCKET_H
#define TESTS_NOTIFY_SOCKET_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "file_handles.h"
#include "temp_dir.h"

class NotifySocket {
public:
    // Throws when the socket cannot be made.
    NotifySocket();

    // NOTIFY_SOCKET=PATH, and WATCHDOG_USEC=N when watchdog is not zero,
    // for the daemon's environment.
    std::vector<std::string> environment(std::chrono::microseconds watchdog) const;

    // The next message, waiting up to timeout; nothing after it.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    // Every message that has already arrived.
    std::vector<std::string> drain();
    // Every message that arrives until deadline.
    std::vector<std::string> receiveUntil(std::chrono::steady_clock::time_point deadline);

private:
    TempDir dir_;
    std::string path_;
    FileDescriptor socket_;
};

// Whether message holds the line assignment ("READY=1") among its lines.
bool HasAssignment(const std::string& message, const std::string& assignment);

// Expects only keep-alives (WATCHDOG=1) on manager from since until span
// has passed: never more often than every, since the daemon keeps them that
// far apart, and at least two, not lost on a loaded machine either.
void ExpectKeepAlives(NotifySocket& manager, std::chrono::steady_clock::time_point since,
                      std::chrono::milliseconds span, std::chrono::milliseconds every);

// Expects STOPPING=1 as the last of the messages that have arrived.
void ExpectStoppingLast(NotifySocket& manager);

#endif
