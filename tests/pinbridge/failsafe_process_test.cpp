// The built bridge's communication watchdog with the simulated header and
// libmodbus masters on loopback: a master that goes silent in each way a
// master can, what feeds it, the safe levels at start, at a trip and at a
// stop, its registers, and that with a time-out that never comes the
// bridge answers exactly as one without it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_support.h"
#include "notify_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Pin 12 falls to 0, pin 13 rises to 1, pin 15 holds; pin 11 is an input.
const char* const kMap = "12,O,0\n13,O,1\n15,O,2\n11,I,0\n";
const std::vector<std::string> kSafeLevels = {"--safe-high", "13", "--safe-hold", "15"};

std::vector<std::string> withSafeLevels(std::vector<std::string> args)
{
    args.insert(args.end(), kSafeLevels.begin(), kSafeLevels.end());
    return args;
}

// The three output pins' levels as the sim file has them, "121315" order.
std::string outputLevels(const BridgeProcess& bridge)
{
    return {bridge.level(12), bridge.level(13), bridge.level(15)};
}

// Polls until done holds or deadline passes; whether it held.
bool pollUntil(const std::function<bool()>& done, Clock::time_point deadline)
{
    while (Clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

struct WatchdogRegisters {
    int state = -1;
    long trips = -1;
};

WatchdogRegisters readWatchdog(modbus_t* client)
{
    uint16_t registers[3] = {};
    WatchdogRegisters read;
    if (modbus_read_input_registers(client, 2000, 3, registers) != 3)
        return read;
    read.state = registers[0];
    read.trips = (static_cast<long>(registers[1]) << 16) | registers[2];
    return read;
}

// The master's write: coil 0 on, coil 1 off, coil 2 on.
bool writeCoils(modbus_t* client)
{
    const uint8_t coils[3] = {1, 0, 1};
    return modbus_write_bits(client, 0, 3, coils) == 3;
}

enum class Silence { SocketHeldOpen, SocketClosed, ProcessStopped };

struct SilenceCase {
    const char* name;
    Silence silence;
};

// A master in a process of its own that writes the coils, says so on ready
// and then waits, for the parent to stop it. Returns its pid, -1 when it
// could not write.
pid_t masterProcess(int port)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        modbus_t* client = modbus_new_tcp("127.0.0.1", port);
        const bool written = client != nullptr && modbus_connect(client) == 0 && writeCoils(client);
        const char byte = written ? '1' : '0';
        if (write(ready[1], &byte, 1) != 1 || !written)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte = '0';
    pollfd entry = {ready[0], POLLIN, 0};
    const bool written = pid > 0 && poll(&entry, 1, static_cast<int>(kChildTimeout.count())) == 1
                         && read(ready[0], &byte, 1) == 1 && byte == '1';
    close(ready[0]);
    if (pid > 0 && !written) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void PrintTo(const SilenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class SilentMaster : public testing::TestWithParam<SilenceCase> {};

// However the master goes quiet, the outputs fall to their safe levels no
// sooner than the time-out after its last request, the coils and the
// registers say so, and a master that comes back drives them again.
TEST_P(SilentMaster, OutputsFallToTheirSafeLevelsAndAReturningMasterDrivesThemAgain)
{
    constexpr auto kTimeout = std::chrono::seconds(2);
    BridgeProcess bridge;
    BridgeSetup setup;
    setup.args = withSafeLevels({"-q", "--failsafe", "2"});
    ASSERT_TRUE(bridge.start(kMap, setup));

    // Before the last feeding request is sent: the trip cannot come sooner
    // than the time-out after this.
    const Clock::time_point bound = Clock::now();
    ModbusClient master;
    pid_t masterPid = -1;
    if (GetParam().silence == Silence::ProcessStopped) {
        masterPid = masterProcess(bridge.port);
        ASSERT_GT(masterPid, 0);
        ASSERT_EQ(kill(masterPid, SIGSTOP), 0);
    } else {
        master = connectClient(bridge.port);
        ASSERT_TRUE(master);
        ASSERT_TRUE(writeCoils(master.get())) << modbus_strerror(errno);
        if (GetParam().silence == Silence::SocketClosed)
            master.reset();
    }
    EXPECT_EQ(outputLevels(bridge), "101") << "the write is answered once its pins are driven";

    Clock::time_point safeAt;
    const bool safe = pollUntil(
        [&] {
            safeAt = Clock::now();
            return outputLevels(bridge) == "011";
        },
        bound + kTimeout + std::chrono::seconds(10));
    ASSERT_TRUE(safe) << outputLevels(bridge) << "\n" << bridge.process.out();
    EXPECT_GE(safeAt - bound, kTimeout);
    EXPECT_TRUE(bridge.process.waitForOutput("Fail-safe: no request for 2 s, 2 outputs set safe\n"))
        << bridge.process.out();

    // A master coming back reads what the pins are.
    ModbusClient back = connectClient(bridge.port);
    ASSERT_TRUE(back);
    const WatchdogRegisters tripped = readWatchdog(back.get());
    EXPECT_EQ(tripped.state, 1);
    EXPECT_GE(tripped.trips, 1);
    uint8_t coils[3] = {9, 9, 9};
    ASSERT_EQ(modbus_read_bits(back.get(), 0, 3, coils), 3);
    EXPECT_EQ(coils[0], 0);
    EXPECT_EQ(coils[1], 1);
    EXPECT_EQ(coils[2], 1);

    // Its writes drive the outputs again; the count stays.
    ASSERT_EQ(modbus_write_bit(back.get(), 0, 1), 1);
    ASSERT_EQ(modbus_write_bit(back.get(), 1, 0), 1);
    EXPECT_EQ(outputLevels(bridge), "101");
    const WatchdogRegisters fed = readWatchdog(back.get());
    EXPECT_EQ(fed.state, 0);
    EXPECT_EQ(fed.trips, tripped.trips);
    EXPECT_TRUE(bridge.process.waitForOutput("Fail-safe: fed again after ")) << bridge.process.out();

    if (masterPid > 0) {
        kill(masterPid, SIGKILL);
        waitpid(masterPid, nullptr, 0);
    }
    bridge.process.signal(SIGINT);
    EXPECT_EQ(bridge.process.exitCode(), 2);
    EXPECT_EQ(bridge.process.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Silences, SilentMaster,
                         testing::Values(SilenceCase{"SocketHeldOpen", Silence::SocketHeldOpen},
                                         SilenceCase{"SocketClosed", Silence::SocketClosed},
                                         SilenceCase{"ProcessStopped", Silence::ProcessStopped}),
                         [](const testing::TestParamInfo<SilenceCase>& info) { return info.param.name; });

struct FeedCase {
    const char* name;
    std::vector<std::string> feed;  // the --failsafe-feed option, or none
    bool trips;
};

void PrintTo(const FeedCase& c, std::ostream* os)
{
    *os << c.name;
}

class PollingMonitor : public testing::TestWithParam<FeedCase> {};

// A monitor that only reads keeps the watchdog fed by default; with
// --failsafe-feed writes the outputs fall all the same.
TEST_P(PollingMonitor, KeepsTheWatchdogFedUnlessOnlyWritesFeedIt)
{
    // Long beside the polls' 100 ms, so that a loaded machine's pauses do
    // not starve a monitor that keeps it fed.
    constexpr auto kTimeout = std::chrono::seconds(5);
    BridgeProcess bridge;
    BridgeSetup setup;
    setup.args = withSafeLevels({"-q", "--failsafe", "5"});
    setup.args.insert(setup.args.end(), GetParam().feed.begin(), GetParam().feed.end());
    ASSERT_TRUE(bridge.start(kMap, setup));

    ModbusClient master = connectClient(bridge.port);
    ASSERT_TRUE(master);
    const Clock::time_point bound = Clock::now();
    ASSERT_TRUE(writeCoils(master.get()));
    const WatchdogRegisters before = readWatchdog(master.get());
    ASSERT_EQ(before.state, 0);
    master.reset();

    ModbusClient monitor = connectClient(bridge.port);
    ASSERT_TRUE(monitor);
    const Clock::time_point until = bound + kTimeout + (GetParam().trips ? std::chrono::seconds(10) : kTimeout);
    Clock::time_point safeAt;
    bool safe = false;
    while (Clock::now() < until && !safe) {
        uint8_t inputs[1];
        ASSERT_EQ(modbus_read_input_bits(monitor.get(), 0, 1, inputs), 1);
        safeAt = Clock::now();
        safe = outputLevels(bridge) == "011";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(safe, GetParam().trips) << outputLevels(bridge) << "\n" << bridge.process.out();
    const WatchdogRegisters after = readWatchdog(monitor.get());
    if (GetParam().trips) {
        EXPECT_GE(safeAt - bound, kTimeout);
        EXPECT_EQ(after.state, 1);
        EXPECT_EQ(after.trips, before.trips + 1);
        EXPECT_NE(bridge.process.out().find("Fail-safe: no write for 5 s, 2 outputs set safe\n"), std::string::npos)
            << bridge.process.out();
    } else {
        EXPECT_EQ(outputLevels(bridge), "101");
        EXPECT_EQ(after.state, 0);
        EXPECT_EQ(after.trips, before.trips);
    }
    bridge.process.signal(SIGINT);
    EXPECT_EQ(bridge.process.exitCode(), 2);
}

INSTANTIATE_TEST_SUITE_P(Feeds, PollingMonitor,
                         testing::Values(FeedCase{"EveryRequest", {}, false},
                                         FeedCase{"EveryRequestNamed", {"--failsafe-feed", "requests"}, false},
                                         FeedCase{"WritesOnly", {"--failsafe-feed", "writes"}, true}),
                         [](const testing::TestParamInfo<FeedCase>& info) { return info.param.name; });

// The outputs start at their safe levels, and a stop, whichever signal,
// leaves them there for whatever takes the lines next; without the
// fail-safe an output keeps its level as it always has.
TEST(FailsafeStartAndStop, OutputsStartSafeAndAStopSignalLeavesThemSafe)
{
    for (const StopSignalStatus& c : kStopSignalStatuses) {
        SCOPED_TRACE(strsignal(c.signo));
        BridgeProcess bridge;
        BridgeSetup setup;
        setup.args = withSafeLevels({"-q", "--failsafe", "3600"});
        ASSERT_TRUE(bridge.start(kMap, setup));
        EXPECT_EQ(outputLevels(bridge), "010");
        ModbusClient master = connectClient(bridge.port);
        ASSERT_TRUE(master);
        uint8_t coils[3] = {9, 9, 9};
        ASSERT_EQ(modbus_read_bits(master.get(), 0, 3, coils), 3);
        EXPECT_EQ(coils[0], 0);
        EXPECT_EQ(coils[1], 1);
        EXPECT_EQ(coils[2], 0);
        ASSERT_TRUE(writeCoils(master.get()));
        ASSERT_EQ(outputLevels(bridge), "101");

        bridge.process.signal(c.signo);
        EXPECT_EQ(bridge.process.exitCode(), c.status);
        EXPECT_EQ(bridge.process.err(), "");
        EXPECT_EQ(outputLevels(bridge), "011");
        EXPECT_EQ(bridge.process.out().find("Fail-safe:"), std::string::npos) << "a stop is no trip";
    }

    BridgeProcess plain;
    BridgeSetup setup;
    setup.args = {"-q"};
    ASSERT_TRUE(plain.start(kMap, setup));
    ModbusClient master = connectClient(plain.port);
    ASSERT_TRUE(master);
    ASSERT_TRUE(writeCoils(master.get()));
    plain.process.signal(SIGTERM);
    EXPECT_EQ(plain.process.exitCode(), 0);
    EXPECT_EQ(outputLevels(plain), "101");
}

// The first message from manager that holds assignment, before deadline.
std::optional<std::string> messageWith(NotifySocket& manager, const std::string& assignment,
                                       Clock::time_point deadline)
{
    while (Clock::now() < deadline) {
        const std::optional<std::string> message = manager.receive(std::chrono::milliseconds(200));
        if (message && message->find(assignment) != std::string::npos)
            return message;
    }
    return std::nullopt;
}

// systemctl status says since when the outputs are safe, and says serving
// again once a master feeds the watchdog.
TEST(FailsafeNotify, TheStatusNamesTheTripAndGoesBackToServingWhenFed)
{
    NotifySocket manager;
    BridgeProcess bridge;
    BridgeSetup setup;
    setup.args = {"-q", "--failsafe", "2"};
    setup.spawn.env = manager.environment(std::chrono::microseconds(0));
    ASSERT_TRUE(bridge.start(kMap, setup));
    const std::string serving = "STATUS=Serving 4 pins on port " + std::to_string(bridge.port);
    ASSERT_TRUE(messageWith(manager, serving, Clock::now() + kChildTimeout));

    // Nobody comes: it trips two seconds after the start.
    const std::optional<std::string> tripped =
        messageWith(manager, "STATUS=fail-safe: outputs safe since ", Clock::now() + std::chrono::seconds(12));
    ASSERT_TRUE(tripped) << bridge.process.out();
    const std::size_t at = tripped->find("since ") + 6;
    EXPECT_TRUE(std::regex_match(tripped->substr(at, 8), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"))) << *tripped;

    ModbusClient master = connectClient(bridge.port);
    ASSERT_TRUE(master);
    uint8_t coil = 9;
    ASSERT_EQ(modbus_read_bits(master.get(), 0, 1, &coil), 1);
    EXPECT_TRUE(messageWith(manager, serving, Clock::now() + kChildTimeout));
    bridge.process.signal(SIGTERM);
    EXPECT_EQ(bridge.process.exitCode(), 0);
}

using Bytes = std::vector<uint8_t>;

Bytes frame(const Bytes& pdu, int transaction)
{
    const int following = static_cast<int>(pdu.size()) + 1;
    Bytes bytes(7 + pdu.size());
    bytes[0] = static_cast<uint8_t>(transaction >> 8);
    bytes[1] = static_cast<uint8_t>(transaction);
    bytes[4] = static_cast<uint8_t>(following >> 8);
    bytes[5] = static_cast<uint8_t>(following);
    bytes[6] = 1;
    std::copy(pdu.begin(), pdu.end(), bytes.begin() + 7);
    return bytes;
}

// Reads exactly count bytes; fewer when the peer goes or nothing comes for
// the child time-out.
Bytes receive(int fd, std::size_t count)
{
    Bytes got;
    while (got.size() < count) {
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(kChildTimeout.count())) != 1)
            break;
        uint8_t chunk[512];
        const ssize_t n = recv(fd, chunk, std::min(sizeof chunk, count - got.size()), 0);
        if (n <= 0)
            break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

// One request and its whole answer, as the header's length says.
Bytes answerOf(int fd, const Bytes& request)
{
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return {};
    Bytes answer = receive(fd, 6);
    if (answer.size() < 6)
        return answer;
    const Bytes rest = receive(fd, static_cast<std::size_t>((answer[4] << 8) | answer[5]));
    answer.insert(answer.end(), rest.begin(), rest.end());
    return answer;
}

// With a time-out that never comes, every answer is the one the bridge
// gives without the fail-safe, exceptions included; the input registers
// stay within the table both have.
TEST(FailsafeDifferential, AnswersAreByteForByteThoseOfABridgeWithoutIt)
{
    const std::vector<Bytes> requests = {
        {0x01, 0x00, 0x00, 0x00, 0x10},                    // read coils
        {0x01, 0x03, 0xe0, 0x00, 0x10},                    // read coils past the end
        {0x02, 0x00, 0x00, 0x00, 0x08},                    // read discrete inputs
        {0x02, 0x03, 0xe7, 0x00, 0x02},                    // past the end
        {0x03, 0x00, 0x00, 0x00, 0x04},                    // read holding registers
        {0x03, 0x03, 0xe7, 0x00, 0x02},                    // past the end
        {0x04, 0x00, 0x00, 0x00, 0x04},                    // read input registers
        {0x04, 0x03, 0xe6, 0x00, 0x02},                    // the table's last two
        {0x05, 0x00, 0x00, 0xff, 0x00},                    // write single coil
        {0x05, 0x03, 0xe8, 0xff, 0x00},                    // past the end
        {0x05, 0x00, 0x01, 0x12, 0x34},                    // neither on nor off
        {0x06, 0x00, 0x02, 0xbe, 0xef},                    // write single register
        {0x06, 0x03, 0xe8, 0x00, 0x01},                    // past the end
        {0x0f, 0x00, 0x00, 0x00, 0x0a, 0x02, 0x05, 0x02},  // write multiple coils
        {0x0f, 0x03, 0xe3, 0x00, 0x0a, 0x02, 0xff, 0x03},  // past the end
        {0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 1, 2, 3, 4},  // write multiple registers
        {0x10, 0x03, 0xe7, 0x00, 0x02, 0x04, 1, 2, 3, 4},  // past the end
        {0x16, 0x00, 0x02, 0x00, 0xf0, 0x00, 0x0f},        // mask write register
        {0x17, 0x00, 0x00, 0x00, 0x03, 0x00, 0x05, 0x00, 0x01, 0x02, 0xaa, 0x55},  // write and read
        {0x17, 0x03, 0xe7, 0x00, 0x03, 0x00, 0x05, 0x00, 0x01, 0x02, 0xaa, 0x55},  // read past the end
        {0x11},                                            // report slave id
        {0x07},                                            // read exception status: not served
        {0x01, 0x00, 0x00, 0x00, 0x00},                    // quantity 0
        {0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 1},           // without its values
        {0x2b, 0x0e, 0x01, 0x00},                          // an unknown function
        {0x01, 0x00, 0x00, 0x00, 0x10},                    // the coils after it all
        {0x03, 0x00, 0x00, 0x00, 0x08},                    // the registers after it all
    };
    const std::vector<std::vector<std::string>> variants = {{"-q"}, {"-q", "--failsafe", "3600"}};
    std::vector<std::vector<Bytes>> answers;
    std::vector<std::string> sims;
    for (const std::vector<std::string>& args : variants) {
        BridgeProcess bridge;
        BridgeSetup setup;
        setup.args = args;
        ASSERT_TRUE(bridge.start(kMap, setup));
        bridge.setLevel(11, '1');
        const int fd = connectRaw(bridge.port);
        ASSERT_NE(fd, -1);
        std::vector<Bytes> got;
        int transaction = 1;
        for (const Bytes& pdu : requests)
            got.push_back(answerOf(fd, frame(pdu, transaction++)));
        close(fd);
        answers.push_back(got);
        sims.push_back(ReadWholeFile(bridge.simFile()));
        // The stop drives the fail-safe one's outputs to their safe levels.
        bridge.process.signal(SIGINT);
        EXPECT_EQ(bridge.process.exitCode(), 2);
    }
    ASSERT_EQ(answers[0].size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_GT(answers[0][i].size(), 7u);
        EXPECT_EQ(answers[0][i], answers[1][i]);
    }
    EXPECT_EQ(sims[0], sims[1]) << "the pins as the writes left them";
}

}  // namespace
