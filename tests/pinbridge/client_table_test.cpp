// The client table's bookkeeping on real connections over the loopback
// interface: the set, its highest number and the count follow what is
// taken and closed, and nothing it took outlives it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include "bridge_support.h"
#include "client_table.h"

namespace {

class Table : public testing::Test {
protected:
    void SetUp() override
    {
        listener = listenOnFreePort(INADDR_LOOPBACK, 16, port);
        ASSERT_NE(listener, -1);
        ASSERT_TRUE(setNonBlocking(listener));
    }
    void TearDown() override
    {
        close(listener);
        for (int fd : peers)
            close(fd);
    }

    // Connects count clients and has table take them; their numbers, in
    // the order of their connections.
    std::vector<int> take(ClientTable& table, int count)
    {
        std::vector<int> taken;
        for (int i = 0; i < count; i++) {
            const int fd = connectRaw(port);
            EXPECT_NE(fd, -1);
            peers.push_back(fd);
            testing::internal::CaptureStdout();
            EXPECT_EQ(table.accept(listener), 1);
            testing::internal::GetCapturedStdout();
            taken.push_back(table.fdmax());
        }
        return taken;
    }

    // What closing one prints.
    static std::string closeOne(ClientTable& table, int client)
    {
        testing::internal::CaptureStdout();
        table.close(client);
        return testing::internal::GetCapturedStdout();
    }

    int listener = -1;
    int port = 0;
    std::vector<int> peers;
};

TEST_F(Table, CountAndHighestNumberFollowWhatIsTakenAndClosed)
{
    ClientTable table;
    EXPECT_EQ(table.count(), 0);
    EXPECT_EQ(table.fdmax(), -1);
    const std::vector<int> fds = take(table, 5);
    for (std::size_t i = 1; i < fds.size(); i++)
        ASSERT_GT(fds[i], fds[i - 1]) << "numbers handed out in order";
    EXPECT_EQ(table.count(), 5);
    EXPECT_EQ(table.fdmax(), fds[4]);

    struct Step {
        int closed;  // index into fds
        int count;
        int fdmax;   // index into fds, -1 for none
    };
    // A middle one leaves the top alone; the top one lowers it past every
    // number already closed below it.
    const Step steps[] = {{1, 4, 4}, {3, 3, 4}, {4, 2, 2}, {0, 1, 2}, {2, 0, -1}};
    for (const Step& step : steps) {
        const int fd = fds[static_cast<std::size_t>(step.closed)];
        EXPECT_EQ(closeOne(table, fd), "Connection closed on socket " + std::to_string(fd) + "\n");
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
        EXPECT_FALSE(FD_ISSET(fd, &table.sockets())) << fd;
        EXPECT_EQ(table.count(), step.count) << fd;
        EXPECT_EQ(table.fdmax(), step.fdmax == -1 ? -1 : fds[static_cast<std::size_t>(step.fdmax)]) << fd;
    }
    // A number the table does not hold, closed already or never taken.
    EXPECT_EQ(closeOne(table, fds[0]), "");
    EXPECT_EQ(closeOne(table, listener), "");
    EXPECT_EQ(fcntl(listener, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(table.count(), 0);
}

TEST_F(Table, EveryClientAndTheSpareGoWithTheTable)
{
    std::vector<int> fds;
    int spare = -1;
    {
        // The lowest number free: the spare's, where the limit of open
        // files keeps it from going above the socket set.
        const int low = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_NE(low, -1);
        close(low);
        ClientTable table;
        table.openSpare();
        for (int fd = FD_SETSIZE; fd < FD_SETSIZE + 16 && spare == -1; fd++)
            if (fcntl(fd, F_GETFD) != -1)
                spare = fd;
        if (spare == -1 && fcntl(low, F_GETFD) != -1)
            spare = low;
        fds = take(table, 4);
        ASSERT_EQ(table.count(), 4);
        for (int fd : fds)
            EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << fd;
        ASSERT_NE(spare, -1);
        EXPECT_EQ(fcntl(spare, F_GETFD), FD_CLOEXEC);
    }
    for (int fd : fds)
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "socket " << fd << " outlived its table";
    EXPECT_EQ(fcntl(spare, F_GETFD), -1) << "the spare descriptor " << spare << " outlived its table";
    // The peers see their connections end.
    for (int fd : peers) {
        char byte;
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << fd;
    }
}

// A client with part of a frame is dropped once the byte time-out has
// passed since its last byte; a silent one without an idle time-out stays.
TEST_F(Table, AClientCutOffMidFrameIsDroppedAfterTheByteTimeOut)
{
    ClientTable table;
    const std::vector<int> fds = take(table, 2);
    const int silent = fds[0];
    const int cut = fds[1];
    const uint8_t header[] = {0, 1, 0};
    ASSERT_EQ(send(peers[1], header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(cut, &ready);
    // Until the bytes are read, their wait cannot be timed.
    for (int tries = 0; table.frames(cut).count == 0 && tries < 100; tries++) {
        ASSERT_TRUE(table.serve(ready, nullptr, nullptr, nullptr));
        if (table.frames(cut).count == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(table.frames(cut).count, 3);

    testing::internal::CaptureStdout();
    const auto left = table.dropStalled(std::chrono::steady_clock::duration::zero());
    testing::internal::GetCapturedStdout();
    EXPECT_LE(left, std::chrono::steady_clock::duration(kFrameByteTimeout));

    std::this_thread::sleep_for(kFrameByteTimeout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(table.dropStalled(std::chrono::steady_clock::duration::zero()),
              std::chrono::steady_clock::duration::max());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connection closed on socket " + std::to_string(cut) + "\n");
    EXPECT_EQ(table.count(), 1);
    EXPECT_EQ(table.fdmax(), silent);
    EXPECT_TRUE(FD_ISSET(silent, &table.sockets()));
}

TEST(AcceptAgain, OnlyAConnectionGoneOrItsOwnNetworkErrorIsPassedOver)
{
    struct Case {
        int error;
        bool again;
    };
    const Case cases[] = {
        {ENETDOWN, true},    {EPROTO, true},      {ENOPROTOOPT, true}, {EHOSTDOWN, true},
        {ENONET, true},      {EHOSTUNREACH, true}, {EOPNOTSUPP, true}, {ENETUNREACH, true},
        {EAGAIN, true},      {EWOULDBLOCK, true}, {EINTR, true},       {ECONNABORTED, true},
        {EMFILE, false},     {ENFILE, false},     {EBADF, false},      {ENOBUFS, false},
        {ENOMEM, false},     {EINVAL, false},     {ENOTSOCK, false},   {EFAULT, false},
        {0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(acceptAgain(c.error), c.again) << c.error << " " << std::strerror(c.error);
}

}  // namespace
