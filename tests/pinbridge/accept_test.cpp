// The accept policy on a real listening socket on the loopback interface:
// what a taken connection is set up with, and how many one call takes.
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

namespace {

class Accept : public testing::Test {
protected:
    void SetUp() override
    {
        listener = listenOnFreePort(INADDR_LOOPBACK, 2 * kAcceptBurst, port);
        ASSERT_NE(listener, -1);
        ASSERT_TRUE(setNonBlocking(listener));
        FD_ZERO(&refset);
        FD_SET(listener, &refset);
        fdmax = listener;
    }
    void TearDown() override
    {
        for (int fd = 0; fd <= fdmax; fd++)
            if (FD_ISSET(fd, &refset))
                close(fd);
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
        AcceptPolicy everyone;
        testing::internal::CaptureStdout();
        const int taken = acceptWaiting(listener, refset, fdmax, clients, everyone);
        output = testing::internal::GetCapturedStdout();
        return taken;
    }

    int listener = -1;
    int port = 0;
    fd_set refset;
    int fdmax = -1;
    std::vector<ClientFrames> clients = std::vector<ClientFrames>(FD_SETSIZE);
    std::vector<int> peers;
    std::string output;
};

TEST_F(Accept, EveryWaitingConnectionIsTakenNonBlockingWithoutDelay)
{
    connectClients(3);
    // Left over from earlier clients on the same numbers.
    for (ClientFrames& frames : clients)
        frames.count = 5;

    ASSERT_EQ(accept(), 3);
    const std::string reported = output;
    EXPECT_EQ(accept(), 0) << "nothing left to take, and no wait for it";

    int taken = 0;
    for (int fd = 0; fd <= fdmax; fd++) {
        if (fd == listener || !FD_ISSET(fd, &refset))
            continue;
        taken++;
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
        int nodelay = 0;
        socklen_t length = sizeof(nodelay);
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
        EXPECT_NE(nodelay, 0) << fd;
        EXPECT_EQ(clients[fd].count, 0) << "a fresh frame buffer for socket " << fd;
        EXPECT_NE(reported.find("on socket " + std::to_string(fd) + "\n"), std::string::npos) << reported;
    }
    EXPECT_EQ(taken, 3);
    EXPECT_TRUE(FD_ISSET(fdmax, &refset));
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
        AcceptPolicy policy;
        policy.keepalive = c.keepalive;
        testing::internal::CaptureStderr();
        ASSERT_EQ(acceptWaiting(listener, refset, fdmax, clients, policy), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.keepalive;
        // Every socket taken stays open: the new one has the highest number.
        const int fd = fdmax;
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
    AcceptPolicy policy;
    policy.keepalive = 40000;
    testing::internal::CaptureStderr();
    ASSERT_EQ(acceptWaiting(listener, refset, fdmax, clients, policy), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Socket " + std::to_string(fdmax) + " served without keep-alive: TCP_KEEPIDLE 40000: Invalid argument\n");
    EXPECT_EQ(policy.connected, 1);
    EXPECT_TRUE(FD_ISSET(fdmax, &refset));
    int on = -1;
    socklen_t length = sizeof(on);
    ASSERT_EQ(getsockopt(fdmax, SOL_SOCKET, SO_KEEPALIVE, &on, &length), 0);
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
