/*
 * Binds a datagram socket at a path inside a temporary directory, hands that path out as an
 * environment string and reads back what is sent there. Both drain and receiveUntil loop over
 * receive and differ in how long each round may wait. Reading takes messages off the socket, so a
 * check such as ExpectKeepAlives or ExpectStoppingLast sees only what earlier calls have left.
 */
#include "notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

NotifySocket::NotifySocket() : path_(dir_.file("notify"))
{
    socket_ = FileDescriptor(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which the copy below includes: with the
    // 108 bytes of sun_path on Linux, 107 characters still fit.
    if (!socket_.valid() || path_.size() >= sizeof address.sun_path)
        throw std::runtime_error("cannot make a notification socket at " + path_);
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind " + path_ + ": " + std::strerror(errno));
}

std::vector<std::string> NotifySocket::environment(std::chrono::microseconds watchdog) const
{
    std::vector<std::string> env{"NOTIFY_SOCKET=" + path_};
    if (watchdog.count() != 0)
        env.push_back("WATCHDOG_USEC=" + std::to_string(watchdog.count()));
    return env;
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds timeout)
{
    pollfd waiting{socket_.get(), POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(timeout.count()));
    // Zero is a timeout and -1 a failed poll, for instance one interrupted by a signal; the caller
    // gets nullopt for both.
    if (ready <= 0)
        return std::nullopt;
    char buffer[4096];
    // One recv takes one datagram, so messages never run together; bytes beyond the buffer are
    // dropped.
    const ssize_t length = recv(socket_.get(), buffer, sizeof buffer, 0);
    if (length < 0)
        return std::nullopt;
    return std::string(buffer, static_cast<size_t>(length));
}

std::vector<std::string> NotifySocket::drain()
{
    std::vector<std::string> messages;
    while (std::optional<std::string> message = receive(std::chrono::milliseconds(0)))
        messages.push_back(*message);
    return messages;
}

std::vector<std::string> NotifySocket::receiveUntil(std::chrono::steady_clock::time_point deadline)
{
    std::vector<std::string> messages;
    // The deadline is looked at only between waits, so the return can come up to about 100 ms
    // after it.
    while (std::chrono::steady_clock::now() < deadline)
        if (std::optional<std::string> message = receive(std::chrono::milliseconds(100)))
            messages.push_back(*message);
    return messages;
}

bool HasAssignment(const std::string& message, const std::string& assignment)
{
    std::istringstream lines(message);
    std::string line;
    while (std::getline(lines, line))
        if (line == assignment)
            return true;
    return false;
}

void ExpectKeepAlives(NotifySocket& manager, std::chrono::steady_clock::time_point since,
                      std::chrono::milliseconds span, std::chrono::milliseconds every)
{
    using Clock = std::chrono::steady_clock;
    const std::vector<std::string> alive = manager.receiveUntil(since + span);
    // Measured after the reading rather than taken from span, because the last wait may overrun.
    const double window = std::chrono::duration<double>(Clock::now() - since).count();
    const double interval = std::chrono::duration<double>(every).count();
    EXPECT_GE(alive.size(), 2u);
    // The extra one allows for a message right at the start: a window of 1 s at 0.2 s intervals
    // admits 1 / 0.2 + 1 = 6.
    EXPECT_LE(static_cast<double>(alive.size()), window / interval + 1);
    for (const std::string& message : alive)
        EXPECT_EQ(message, "WATCHDOG=1");
}

void ExpectStoppingLast(NotifySocket& manager)
{
    const std::vector<std::string> rest = manager.drain();
    // Ends this function on an empty list, on which back() would be undefined.
    ASSERT_FALSE(rest.empty()) << "no STOPPING=1";
    EXPECT_EQ(rest.back(), "STOPPING=1");
}
