// pinbridge under load and misbehaving clients: a single-threaded loop
// that must go on answering everybody else, and give back every descriptor.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Read coils 0 to 7, transaction id 1, unit 1.
const std::string kReadCoils("\x00\x01\x00\x00\x00\x06\x01\x01\x00\x00\x00\x08", 12);
// Its answer while every coil is 0.
const std::string kReadCoilsAnswer("\x00\x01\x00\x00\x00\x04\x01\x01\x01\x00", 10);

int openDescriptors(pid_t pid)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    return count;
}

// User plus system CPU time of a process, in clock ticks.
long long cpuTicks(pid_t pid)
{
    const std::optional<ProcStat> stat = ReadProcStat(pid);
    return stat ? stat->utime + stat->stime : -1;
}

// Exactly length bytes within the time-out, or what came until then.
std::string receive(int fd, size_t length, int timeoutMs = 10000)
{
    std::string got;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < length) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd entry = {fd, POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, left) != 1)
            break;
        char chunk[512];
        const ssize_t n = recv(fd, chunk, std::min(sizeof(chunk), length - got.size()), 0);
        if (n <= 0)
            break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

// The slowest of the answers a well-behaved client gets while busy() holds,
// one request after the other.
std::chrono::milliseconds slowestAnswerWhile(modbus_t* client, const std::function<bool()>& busy, int& answers)
{
    std::chrono::milliseconds slowest{0};
    answers = 0;
    while (busy()) {
        uint8_t coils[8];
        const Clock::time_point start = Clock::now();
        if (modbus_read_bits(client, 0, 8, coils) != 8)
            return std::chrono::milliseconds::max();
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
        answers++;
    }
    return slowest;
}

// Raises this process's limit of open descriptors to at least wanted;
// false when the hard limit does not allow it.
bool raiseFileLimit(rlim_t wanted)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= wanted)
        return true;
    if (limit.rlim_max < wanted)
        return false;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A bridge with the descriptor count it had before any client came.
struct LoadedBridge {
    bool start(const BridgeSetup& setup = {})
    {
        BridgeSetup quiet = setup;
        quiet.args.push_back("--quiet");
        if (!bridge.start("12,O,0\n11,I,0\n", quiet))
            return false;
        // The probe connection of the start has gone once its line is out.
        idleDescriptors = openDescriptors(bridge.process.pid());
        return idleDescriptors > 0;
    }

    // Waits until the bridge holds no more descriptors than when idle.
    bool backToIdle()
    {
        return bridge.process.waitFor(
            [&] { return openDescriptors(bridge.process.pid()) == idleDescriptors; }, std::chrono::milliseconds(15000));
    }

    BridgeProcess bridge;
    int idleDescriptors = 0;
};

TEST(BridgeLoad, SlowAndStalledSendersDoNotHoldTheOthers)
{
    LoadedBridge loaded;
    ASSERT_TRUE(loaded.start());
    ModbusClient good = connectClient(loaded.bridge.port);
    ASSERT_TRUE(good);

    // One byte every 300 ms: within the byte time-out, so the frame is
    // completed and answered after about 3.6 s.
    const int trickler = connectRaw(loaded.bridge.port);
    ASSERT_NE(trickler, -1);
    // Half a frame, then nothing: dropped after the byte time-out.
    const int staller = connectRaw(loaded.bridge.port);
    ASSERT_NE(staller, -1);
    ASSERT_EQ(send(staller, kReadCoils.data(), 5, MSG_NOSIGNAL), 5);

    std::atomic<bool> trickling{true};
    std::thread sender([&] {
        for (char byte : kReadCoils) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (send(trickler, &byte, 1, MSG_NOSIGNAL) != 1)
                break;
        }
        trickling = false;
    });
    int answers = 0;
    const std::chrono::milliseconds slowest = slowestAnswerWhile(good.get(), [&] { return trickling.load(); }, answers);
    sender.join();

    EXPECT_LT(slowest, std::chrono::milliseconds(1000)) << answers << " answers";
    EXPECT_GT(answers, 10);
    EXPECT_EQ(receive(trickler, kReadCoilsAnswer.size()), kReadCoilsAnswer);
    char byte;
    EXPECT_EQ(recv(staller, &byte, 1, MSG_DONTWAIT), 0) << "the stalled sender is still connected";

    close(trickler);
    close(staller);
    good.reset();
    EXPECT_TRUE(loaded.backToIdle());
    EXPECT_EQ(loaded.bridge.process.err(), "");
}

// A client that sends as fast as it can and never reads its answers fills
// its socket; the bridge then drops it rather than wait for it.
TEST(BridgeLoad, FloodingClientThatNeverReadsIsDroppedWhileTheOthersAreAnswered)
{
    LoadedBridge loaded;
    ASSERT_TRUE(loaded.start());
    ModbusClient good = connectClient(loaded.bridge.port);
    ASSERT_TRUE(good);

    const int flooder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(flooder, -1);
    const int small = 4096;
    setsockopt(flooder, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(loaded.bridge.port));
    ASSERT_EQ(connect(flooder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    // Reads of 2000 coils: every answer is 259 bytes.
    const std::string request("\x00\x07\x00\x00\x00\x06\x01\x01\x00\x00\x07\xd0", 12);
    std::string burst;
    for (int i = 0; i < 64; i++)
        burst += request;
    std::atomic<bool> dropped{false};
    std::thread sender([&] {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            pollfd entry = {flooder, POLLOUT, 0};
            if (poll(&entry, 1, 100) < 0)
                break;
            if (entry.revents & (POLLERR | POLLHUP)) {
                dropped = true;
                break;
            }
            if ((entry.revents & POLLOUT) && send(flooder, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == -1
                && errno != EAGAIN && errno != EWOULDBLOCK) {
                dropped = true;
                break;
            }
        }
    });
    int answers = 0;
    const std::chrono::milliseconds slowest = slowestAnswerWhile(
        good.get(), [&] { return !dropped.load() && loaded.bridge.process.running(); }, answers);
    sender.join();

    EXPECT_TRUE(dropped.load());
    EXPECT_LT(slowest, std::chrono::milliseconds(1000)) << answers << " answers";
    close(flooder);
    uint8_t coils[8];
    EXPECT_EQ(modbus_read_bits(good.get(), 0, 8, coils), 8);
    good.reset();
    EXPECT_TRUE(loaded.backToIdle());
}

// More clients than the socket set holds: the bridge takes what fits,
// refuses the rest at once and answers every one it took.
TEST(BridgeLoad, AThousandClientsAreServedAndThoseBeyondTheSocketSetRefused)
{
    const int clients = 1100;
    if (!raiseFileLimit(4096))
        GTEST_SKIP() << "the hard limit of open descriptors is below 4096";
    LoadedBridge loaded;
    ASSERT_TRUE(loaded.start());

    const int takenBefore = CountOf(loaded.bridge.process.out(), "New connection from");
    std::vector<int> sockets;
    for (int i = 0; i < clients; i++) {
        const int fd = connectRaw(loaded.bridge.port);
        ASSERT_NE(fd, -1) << "connection " << i << ": " << strerror(errno);
        sockets.push_back(fd);
    }
    ASSERT_TRUE(loaded.bridge.process.waitFor([&] {
        return CountOf(loaded.bridge.process.out(), "New connection from") - takenBefore
                   + CountOf(loaded.bridge.process.err(), "does not fit the socket set")
               == clients;
    })) << CountOf(loaded.bridge.process.out(), "New connection from") - takenBefore << " taken";
    const int refused = CountOf(loaded.bridge.process.err(), "does not fit the socket set");
    EXPECT_GT(refused, 0);
    EXPECT_GE(clients - refused, 1000);

    int answered = 0;
    int closed = 0;
    for (const int fd : sockets) {
        if (send(fd, kReadCoils.data(), kReadCoils.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kReadCoils.size())) {
            closed++;
            continue;
        }
        const std::string answer = receive(fd, kReadCoilsAnswer.size());
        if (answer == kReadCoilsAnswer)
            answered++;
        else if (answer.empty())
            closed++;
    }
    EXPECT_EQ(answered, clients - refused);
    EXPECT_EQ(closed, refused);

    for (const int fd : sockets)
        close(fd);
    EXPECT_TRUE(loaded.backToIdle());
    EXPECT_TRUE(loaded.bridge.process.running());
}

// Out of descriptors, the bridge cannot even accept to refuse; it must not
// spin on the listening socket that stays readable.
TEST(BridgeLoad, ConnectionsBeyondTheDescriptorLimitAreRefusedWithoutSpinning)
{
    LoadedBridge loaded;
    BridgeSetup setup;
    setup.spawn.fileLimit = 32;
    ASSERT_TRUE(loaded.start(setup));
    ModbusClient good = connectClient(loaded.bridge.port);
    ASSERT_TRUE(good);

    std::vector<int> sockets;
    for (int i = 0; i < 40; i++) {
        const int fd = connectRaw(loaded.bridge.port);
        ASSERT_NE(fd, -1);
        sockets.push_back(fd);
    }
    ASSERT_TRUE(loaded.bridge.process.waitFor(
        [&] { return CountOf(loaded.bridge.process.err(), "refused: no descriptor left") > 0; }))
        << loaded.bridge.process.err();

    const long long before = cpuTicks(loaded.bridge.process.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_GE(before, 0);
    const long long spent = cpuTicks(loaded.bridge.process.pid()) - before;
    // A loop on the readable listening socket would burn the whole second.
    EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 2) << spent << " ticks in one second";

    uint8_t coils[8];
    EXPECT_EQ(modbus_read_bits(good.get(), 0, 8, coils), 8);
    for (const int fd : sockets)
        close(fd);
    good.reset();
    EXPECT_TRUE(loaded.backToIdle());
}

// Clients that die with a request half sent, or with answers unread, close
// their connections as the kernel sees fit (FIN or reset).
TEST(BridgeLoad, ClientsKilledMidRequestLeaveNothingBehind)
{
    LoadedBridge loaded;
    ASSERT_TRUE(loaded.start());
    ModbusClient good = connectClient(loaded.bridge.port);
    ASSERT_TRUE(good);

    const int port = loaded.bridge.port;
    const int closedBefore = CountOf(loaded.bridge.process.out(), "Connection closed on socket");
    std::vector<pid_t> children;
    for (int i = 0; i < 20; i++) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            close(ready[0]);
            const int fd = connectRaw(port);
            if (fd != -1) {
                // Even: half a request. Odd: whole requests, answers unread.
                if (i % 2 == 0) {
                    send(fd, kReadCoils.data(), 7, MSG_NOSIGNAL);
                } else {
                    for (int k = 0; k < 20; k++)
                        send(fd, kReadCoils.data(), kReadCoils.size(), MSG_NOSIGNAL);
                }
            }
            const char done = fd != -1 ? 'y' : 'n';
            (void)!write(ready[1], &done, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char done = 0;
        ASSERT_EQ(read(ready[0], &done, 1), 1);
        close(ready[0]);
        EXPECT_EQ(done, 'y');
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    EXPECT_TRUE(loaded.bridge.process.waitForOutput("Connection closed on socket", closedBefore + 20));
    uint8_t coils[8];
    EXPECT_EQ(modbus_read_bits(good.get(), 0, 8, coils), 8);
    good.reset();
    EXPECT_TRUE(loaded.backToIdle());
    EXPECT_EQ(loaded.bridge.process.err(), "");
}

}  // namespace
