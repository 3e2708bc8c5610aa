// The accept policy of the client table on a real listening socket on the
// loopback interface: what a taken connection is set up with, and how many
// one call takes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "accept.h"
#include "bridge_support.h"
#include "client_table.h"

namespace {

class Accept : public testing::Test {
protected:
    void SetUp() override
    {
        listener = listenOnFreePort(INADDR_LOOPBACK, 2 * kAcceptBurst, port);
        ASSERT_NE(listener, -1);
        ASSERT_TRUE(setNonBlocking(listener));
    }
    void TearDown() override
    {
        close(listener);
        for (int fd : peers)
            close(fd);
    }

    // Connects count clients; the kernel completes each connection before
    // connect returns, so all of them wait on the listener afterwards.
    void connectClients(int count)
    {
        for (int i = 0; i < count; i++) {
            const int fd = connectRaw(port);
            ASSERT_NE(fd, -1);
            peers.push_back(fd);
        }
    }

    // Everyone: no address refused, no limit of the policy's own, no
    // keep-alive.
    int accept()
    {
        testing::internal::CaptureStdout();
        const int taken = clients.accept(listener);
        output = testing::internal::GetCapturedStdout();
        return taken;
    }

    int listener = -1;
    int port = 0;
    ClientTable clients;
    std::vector<int> peers;
    std::string output;
};

TEST_F(Accept, EveryWaitingConnectionIsTakenNonBlockingWithoutDelay)
{
    // Earlier clients on the same numbers, gone with part of a frame sent.
    connectClients(3);
    ASSERT_EQ(accept(), 3);
    const uint8_t header[] = {0, 1, 0, 0, 0};
    for (int fd : peers)
        ASSERT_EQ(send(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    fd_set ready = clients.sockets();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(clients.serve(ready, nullptr, nullptr, nullptr));
    std::vector<int> earlier;
    for (int fd = 0; fd <= clients.fdmax(); fd++)
        if (FD_ISSET(fd, &clients.sockets()))
            earlier.push_back(fd);
    ASSERT_EQ(earlier.size(), 3u);
    for (int fd : earlier) {
        EXPECT_EQ(clients.frames(fd).count, 5) << fd;
        clients.close(fd);
    }
    testing::internal::GetCapturedStdout();
    for (int fd : peers)
        close(fd);
    peers.clear();

    connectClients(3);
    ASSERT_EQ(accept(), 3);
    const std::string reported = output;
    EXPECT_EQ(accept(), 0) << "nothing left to take, and no wait for it";

    int taken = 0;
    for (int fd = 0; fd <= clients.fdmax(); fd++) {
        if (!FD_ISSET(fd, &clients.sockets()))
            continue;
        taken++;
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
        int nodelay = 0;
        socklen_t length = sizeof(nodelay);
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
        EXPECT_NE(nodelay, 0) << fd;
        EXPECT_EQ(clients.frames(fd).count, 0) << "a fresh frame buffer for socket " << fd;
        EXPECT_NE(reported.find("on socket " + std::to_string(fd) + "\n"), std::string::npos) << reported;
    }
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(clients.count(), 3);
    EXPECT_EQ(clients.fdmax(), earlier.back()) << "the numbers of the clients gone, taken again";
    EXPECT_EQ(CountOf(reported, "New connection from 127.0.0.1:"), 3) << reported;
}

// The rule of --keepalive: the first probe after its seconds of silence,
// then one every sixth of them (a second at least), six in all, and data
// left unacknowledged given up on after as long.
TEST_F(Accept, KeepAliveFollowsItsIdleTime)
{
    struct Case {
        int keepalive;
        int on;
        int idle;
        int interval;
        int probes;
        unsigned userTimeout;  // ms
    };
    const Case cases[] = {{60, 1, 60, 10, 6, 120000}, {1, 1, 1, 1, 6, 7000}, {13, 1, 13, 2, 6, 25000},
                          {32767, 1, 32767, 5461, 6, 65533000}, {0, 0, 0, 0, 0, 0}};
    for (const Case& c : cases) {
        connectClients(1);
        clients.policy.keepalive = c.keepalive;
        testing::internal::CaptureStderr();
        ASSERT_EQ(accept(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.keepalive;
        // Every socket taken stays open: the new one has the highest number.
        const int fd = clients.fdmax();
        const auto option = [fd](int level, int name) {
            int value = -1;
            socklen_t length = sizeof(value);
            return getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
        };
        EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), c.on) << c.keepalive;
        EXPECT_EQ(static_cast<unsigned>(option(IPPROTO_TCP, TCP_USER_TIMEOUT)), c.userTimeout) << c.keepalive;
        if (c.on == 0)
            continue;
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), c.idle) << c.keepalive;
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), c.interval) << c.keepalive;
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), c.probes) << c.keepalive;
    }
}

// Keep-alive is a safeguard, not a condition of service: a socket the
// kernel refuses it on (here an idle time beyond its limit, which the
// options never let through) is reported once and served without.
TEST_F(Accept, AKeepAliveTheKernelRefusesIsReportedAndTheClientServed)
{
    connectClients(1);
    clients.policy.keepalive = 40000;
    testing::internal::CaptureStderr();
    ASSERT_EQ(accept(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    const int fd = clients.fdmax();
    EXPECT_EQ(err, "Socket " + std::to_string(fd) + " served without keep-alive: TCP_KEEPIDLE 40000: Invalid argument\n");
    EXPECT_EQ(clients.count(), 1);
    EXPECT_TRUE(FD_ISSET(fd, &clients.sockets()));
    int on = -1;
    socklen_t length = sizeof(on);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &length), 0);
    EXPECT_EQ(on, 0) << "keep-alive on with the kernel's own times";
}

// The rest waits for the next wake-up, after the clients have had their turn.
TEST_F(Accept, OneCallTakesABurstAtMost)
{
    connectClients(kAcceptBurst + 2);

    EXPECT_EQ(accept(), kAcceptBurst);
    EXPECT_EQ(accept(), 2);
}

}  // namespace
