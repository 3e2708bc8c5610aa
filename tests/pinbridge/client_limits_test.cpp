// Whom a running bridge serves: the allow-list, the listen address, the
// client limit and the idle time-out, with real connections over the
// loopback addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "bridge_support.h"

namespace {

// Read coils 0, one coil, unit 1.
const uint8_t kReadCoil[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01};

struct Socket {
    int fd = -1;
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket()
    {
        if (fd != -1)
            close(fd);
    }
};

sockaddr_storage address(const std::string& text, int port)
{
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof(storage));
    if (text.find(':') != std::string::npos) {
        auto& ipv6 = reinterpret_cast<sockaddr_in6&>(storage);
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text.c_str(), &ipv6.sin6_addr);
    } else {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text.c_str(), &ipv4.sin_addr);
    }
    return storage;
}

socklen_t lengthOf(const sockaddr_storage& storage)
{
    return storage.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A connection from source (bound, port chosen by the kernel) to
// destination; false with the reason in why.
bool connectFrom(Socket& socket_, const std::string& source, const std::string& destination, int port,
                 std::string& why)
{
    const sockaddr_storage from = address(source, 0);
    const sockaddr_storage to = address(destination, port);
    socket_.fd = socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_.fd == -1) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Long enough for a loaded machine, short of hanging the test.
    const timeval wait{30, 0};
    if (setsockopt(socket_.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) == -1
        || bind(socket_.fd, reinterpret_cast<const sockaddr*>(&from), lengthOf(from)) == -1
        || connect(socket_.fd, reinterpret_cast<const sockaddr*>(&to), lengthOf(to)) == -1) {
        why = source + " to " + destination + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

int localPort(const Socket& socket_)
{
    sockaddr_storage local;
    socklen_t length = sizeof(local);
    if (getsockname(socket_.fd, reinterpret_cast<sockaddr*>(&local), &length) == -1)
        return -1;
    return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(local).sin_port);
}

// Sends the request and gives what came back: the answer's length, 0 when
// the bridge closed the connection, -1 with errno on an error (a reset
// among them).
ssize_t ask(const Socket& socket_)
{
    if (send(socket_.fd, kReadCoil, sizeof(kReadCoil), MSG_NOSIGNAL) == -1 && errno != EPIPE && errno != ECONNRESET)
        return -1;
    uint8_t answer[260];
    return recv(socket_.fd, answer, sizeof(answer), 0);
}

BridgeSetup withArgs(const std::vector<std::string>& args)
{
    BridgeSetup setup;
    setup.args = args;
    return setup;
}

bool hasIpv6Loopback()
{
    Socket probe;
    probe.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage loopback = address("::1", 0);
    return probe.fd != -1 && bind(probe.fd, reinterpret_cast<const sockaddr*>(&loopback), lengthOf(loopback)) == 0;
}

struct PeerCase {
    std::string name;
    std::vector<std::string> args;  // beyond the bridge's usual ones
    std::string source;
    std::string destination;
    bool allowed;
    std::string shown;  // the address the bridge's line names
};

void PrintTo(const PeerCase& c, std::ostream* os)
{
    *os << c.name;
}

class Peer : public testing::TestWithParam<PeerCase> {};

TEST_P(Peer, OnlyAnAllowedAddressReachesTheRequestPath)
{
    const PeerCase& c = GetParam();
    if (c.source.find(':') != std::string::npos && !hasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback address (::1) on this machine";
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start("", withArgs(c.args)));
    Socket client;
    std::string why;
    ASSERT_TRUE(connectFrom(client, c.source, c.destination, bridge.port, why)) << why;
    const std::string peer = c.shown + ":" + std::to_string(localPort(client));

    if (c.allowed) {
        ASSERT_TRUE(bridge.process.waitForOutput("New connection from " + peer + " on socket "))
            << bridge.process.out();
        EXPECT_EQ(ask(client), 10) << std::strerror(errno);  // the coil's answer
        EXPECT_EQ(CountOf(bridge.process.out(), "refused"), 0) << bridge.process.out();
    } else {
        ASSERT_TRUE(bridge.process.waitForOutput("Connection from " + peer + " refused: address not allowed\n"))
            << bridge.process.out();
        const ssize_t answer = ask(client);
        const int error = errno;
        EXPECT_TRUE(answer == 0 || (answer == -1 && error == ECONNRESET))
            << answer << " " << std::strerror(error);
        EXPECT_EQ(CountOf(bridge.process.out(), "New connection"), 0) << bridge.process.out();
    }
    bridge.process.signal(SIGINT);
    EXPECT_EQ(bridge.process.exitCode(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    AllowList, Peer,
    testing::Values(
        PeerCase{"Allowed", {"-a", "127.0.0.1"}, "127.0.0.1", "127.0.0.1", true, "127.0.0.1"},
        PeerCase{"Refused", {"-a", "127.0.0.1"}, "127.0.0.2", "127.0.0.1", false, "127.0.0.2"},
        PeerCase{"AllowedByRange", {"--allow", "10.0.0.1,127.0.0.2:4"}, "127.0.0.3", "127.0.0.1", true, "127.0.0.3"},
        PeerCase{"RefusedByRange", {"--allow", "10.0.0.1,127.0.0.2:4"}, "127.0.0.5", "127.0.0.1", false,
                 "127.0.0.5"},
        PeerCase{"WithoutListEveryone", {}, "127.0.0.7", "127.0.0.1", true, "127.0.0.7"},
        PeerCase{"ListenOnOneAddress", {"-l", "127.0.0.9", "-a", "127.0.0.*"}, "127.0.0.9", "127.0.0.9", true,
                 "127.0.0.9"},
        PeerCase{"Ipv6Allowed", {"-l", "::", "-a", "::1"}, "::1", "::1", true, "[::1]"},
        PeerCase{"Ipv6Refused", {"-l", "::", "-a", "127.0.0.1"}, "::1", "::1", false, "[::1]"},
        PeerCase{"MappedAllowed", {"-l", "::", "-a", "::1,127.0.0.2"}, "127.0.0.2", "127.0.0.1", true,
                 "127.0.0.2"},
        PeerCase{"MappedRefused", {"-l", "::", "-a", "::1,127.0.0.2"}, "127.0.0.3", "127.0.0.1", false,
                 "127.0.0.3"}),
    [](const testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

TEST(MaxClients, RefusesAClientBeyondTheLimitUntilOneLeaves)
{
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start("", withArgs({"--max-clients", "2"})));
    std::string why;
    Socket first, second, third;
    ASSERT_TRUE(connectFrom(first, "127.0.0.1", "127.0.0.1", bridge.port, why)) << why;
    ASSERT_TRUE(connectFrom(second, "127.0.0.1", "127.0.0.1", bridge.port, why)) << why;
    ASSERT_TRUE(bridge.process.waitForOutput("New connection from ", 2)) << bridge.process.out();

    ASSERT_TRUE(connectFrom(third, "127.0.0.1", "127.0.0.1", bridge.port, why)) << why;
    const std::string refusal =
        "Connection from 127.0.0.1:" + std::to_string(localPort(third)) + " refused: 2 clients connected already\n";
    ASSERT_TRUE(bridge.process.waitFor([&] { return CountOf(bridge.process.err(), refusal) == 1; }))
        << bridge.process.err();
    const ssize_t refused = ask(third);
    EXPECT_TRUE(refused == 0 || (refused == -1 && errno == ECONNRESET)) << refused;
    EXPECT_EQ(ask(first), 10);  // those within the limit are served on

    close(first.fd);
    first.fd = -1;
    ASSERT_TRUE(bridge.process.waitForOutput("Connection closed on socket ")) << bridge.process.out();
    Socket fourth;
    ASSERT_TRUE(connectFrom(fourth, "127.0.0.1", "127.0.0.1", bridge.port, why)) << why;
    ASSERT_TRUE(bridge.process.waitForOutput("New connection from ", 3)) << bridge.process.out();
    EXPECT_EQ(ask(fourth), 10);
    EXPECT_EQ(CountOf(bridge.process.err(), "refused"), 1) << bridge.process.err();
}

TEST(IdleTimeout, DropsASilentClientOnlyOnceItsTimeHasPassed)
{
    constexpr auto kIdle = std::chrono::seconds(2);
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start("", withArgs({"--idle-timeout", "2"})));
    std::string why;
    Socket client;
    ASSERT_TRUE(connectFrom(client, "127.0.0.1", "127.0.0.1", bridge.port, why)) << why;
    ASSERT_TRUE(bridge.process.waitForOutput("New connection from ")) << bridge.process.out();

    // A request answered restarts the idle time: read before the last byte
    // goes out, the clock gives a start no later than the bridge's.
    const auto beforeLastByte = std::chrono::steady_clock::now();
    ASSERT_EQ(ask(client), 10);
    uint8_t byte;
    const ssize_t got = recv(client.fd, &byte, 1, 0);  // the drop, within the receive time-out
    const auto dropped = std::chrono::steady_clock::now();
    EXPECT_TRUE(got == 0 || (got == -1 && errno == ECONNRESET)) << got << " " << std::strerror(errno);
    EXPECT_GE(dropped - beforeLastByte, kIdle);
    EXPECT_TRUE(bridge.process.waitForOutput("Connection closed on socket ")) << bridge.process.out();
}

// Idle is the time since the last whole request: bytes that never make one
// hold no slot, however steadily they come.
TEST(IdleTimeout, DropsAClientThatSendsBytesButNoRequest)
{
    constexpr auto kIdle = std::chrono::seconds(2);
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start("", withArgs({"--idle-timeout", "2"})));
    // Read before the connect, as the bridge's clock for the client starts
    // at its accept, which comes after the connect has begun; a clock read
    // after the connect returns may already be later than the accept.
    const auto beforeConnect = std::chrono::steady_clock::now();
    std::string why;
    Socket client;
    ASSERT_TRUE(connectFrom(client, "127.0.0.1", "127.0.0.1", bridge.port, why)) << why;

    // A header announcing a frame of 260 bytes, then one byte at a time,
    // each well within the byte time-out of a frame cut off: the frame is
    // never whole while the test runs.
    const uint8_t header[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0xfe};
    bool dropped = false;
    size_t sent = 0;
    while (!dropped && std::chrono::steady_clock::now() - beforeConnect < std::chrono::seconds(10)) {
        pollfd entry = {client.fd, POLLIN, 0};
        if (poll(&entry, 1, 200) == 1) {
            uint8_t byte;
            dropped = recv(client.fd, &byte, 1, 0) <= 0;
            ASSERT_TRUE(dropped) << "an answer to no request";
            break;
        }
        const uint8_t byte = sent < sizeof(header) ? header[sent] : 0x42;
        dropped = send(client.fd, &byte, 1, MSG_NOSIGNAL) == -1;
        sent++;
    }
    const auto droppedAfter = std::chrono::steady_clock::now() - beforeConnect;
    ASSERT_TRUE(dropped) << "still connected after " << sent << " bytes";
    EXPECT_GE(droppedAfter, kIdle) << "dropped before its idle time, after " << sent << " bytes";
    EXPECT_TRUE(bridge.process.waitForOutput("Connection closed on socket ")) << bridge.process.out();
}

TEST(IdleTimeout, KeepsAClientWhoseRequestsComeWithinIt)
{
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start("", withArgs({"--idle-timeout", "2"})));
    std::string why;
    Socket client;
    ASSERT_TRUE(connectFrom(client, "127.0.0.1", "127.0.0.1", bridge.port, why)) << why;
    ASSERT_TRUE(bridge.process.waitForOutput("New connection from ")) << bridge.process.out();

    // Five requests a second apart: the last one more than 4 s after the
    // connection, twice the time-out.
    for (int request = 0; request < 5; request++) {
        if (request > 0)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_EQ(ask(client), 10) << "request " << request << ": " << std::strerror(errno);
    }
    EXPECT_EQ(CountOf(bridge.process.out(), "Connection closed"), 0) << bridge.process.out();
}

}  // namespace
