// pinbridge as a process on a free port with a sim file, driven by
// libmodbus clients and raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>

#include "bridge_support.h"

namespace {

// The socket number of the connection from the given local port, once the
// bridge has reported it; -1 when it did not.
int socketOf(ChildProcess& process, int clientPort)
{
    const std::regex line("New connection from 127\\.0\\.0\\.1:" + std::to_string(clientPort)
                          + " on socket (\\d+)\n");
    std::string out;
    std::smatch match;
    process.waitFor([&] {
        out = process.out();
        return std::regex_search(out, match, line);
    });
    return match.empty() ? -1 : std::stoi(match[1]);
}

int localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// True when the peer has closed the connection within the time-out.
bool closedByPeer(int fd)
{
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 30000) != 1)
        return false;
    char byte;
    return recv(fd, &byte, 1, 0) <= 0;
}

// Ends the bridge the way an operator does and checks that it went quietly,
// with nothing on standard error beyond err.
void expectSigintEnd(BridgeProcess& bridge, const std::string& err = "")
{
    bridge.process.signal(SIGINT);
    EXPECT_EQ(bridge.process.exitCode(), 2);
    EXPECT_EQ(bridge.process.err(), err);
}

TEST(Bridge, StartsWithTheMapEchoedModesSetAndHighInputsReported)
{
    BridgeProcess bridge;
    std::string sim = blankSim();
    sim[13] = '1';
    sim[12] = '1';  // an output keeps its level until its coil first changes
    BridgeSetup setup;
    setup.simContent = sim;
    ASSERT_TRUE(bridge.start("11,I,0\n13,I,1\n12,O,0\n5,i,3\n", setup));

    EXPECT_EQ(bridge.process.out(),
              "Valdor pinbridge slave\nMapping:\nPin:11 -> I:0\nPin:13 -> I:1\nPin:12 -> O:0\n"
              "Pin:5 -> i:3\nMapping finish.\n"
              "Readings gpios...\nI:0 = 0\nI:1 = 0\nInput pin 13 change to 1\nO:0 = 0\ni:3 = 0\n"
              "Reading finish\n");
    EXPECT_EQ(bridge.mode(11), 'I');
    EXPECT_EQ(bridge.mode(13), 'I');
    EXPECT_EQ(bridge.mode(12), 'O');
    EXPECT_EQ(bridge.mode(5), 'O');
    EXPECT_EQ(bridge.level(12), '1');
    expectSigintEnd(bridge);
}

TEST(Bridge, CoilWriteDrivesTheOutputPinAndIsReportedOnce)
{
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start("12,O,0\n"));
    ModbusClient client = connectClient(bridge.port);
    ASSERT_TRUE(client);

    uint8_t coil = 0;
    ASSERT_EQ(modbus_write_bit(client.get(), 0, 1), 1);
    ASSERT_EQ(modbus_write_bit(client.get(), 0, 1), 1);
    // Answered after the refresh that followed the writes.
    ASSERT_EQ(modbus_read_bits(client.get(), 0, 1, &coil), 1);
    EXPECT_EQ(coil, 1);
    EXPECT_EQ(bridge.level(12), '1');

    ASSERT_EQ(modbus_write_bit(client.get(), 0, 0), 1);
    ASSERT_EQ(modbus_read_bits(client.get(), 0, 1, &coil), 1);
    EXPECT_EQ(bridge.level(12), '0');

    expectSigintEnd(bridge);
    EXPECT_EQ(CountOf(bridge.process.out(), "Output pin 12 change to 1 (bit 0)\n"), 1);
    EXPECT_EQ(CountOf(bridge.process.out(), "Output pin 12 change to 0 (bit 0)\n"), 1);
}

TEST(Bridge, InputIsSampledAfterTheRequestArrives)
{
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start("11,I,4\n"));
    ModbusClient client = connectClient(bridge.port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(bridge.waitRefreshes(2));  // start-up, then the accept: asleep now

    uint8_t input = 9;
    ASSERT_EQ(modbus_read_input_bits(client.get(), 4, 1, &input), 1);
    EXPECT_EQ(input, 0);
    ASSERT_TRUE(bridge.waitRefreshes(3));  // asleep again after answering

    // The level changes while the bridge sleeps; the next request must see it.
    bridge.setLevel(11, '1');
    ASSERT_EQ(modbus_read_input_bits(client.get(), 4, 1, &input), 1);
    EXPECT_EQ(input, 1);

    expectSigintEnd(bridge);
    EXPECT_EQ(CountOf(bridge.process.out(), "Input pin 11 change to 1\n"), 1);
}

TEST(Bridge, SeveralClientsAreServedSideBySide)
{
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start("20,O,0\n21,O,1\n22,O,2\n23,O,3\n30,I,10\n"));
    bridge.setLevel(30, '1');
    std::vector<ModbusClient> clients;
    for (int i = 0; i < 4; i++) {
        clients.push_back(connectClient(bridge.port));
        ASSERT_TRUE(clients.back()) << i;
    }

    for (int i = 0; i < 4; i++)
        ASSERT_EQ(modbus_write_bit(clients[i].get(), i, 1), 1) << i;
    for (int i = 0; i < 4; i++) {
        uint8_t coils[4] = {};
        uint8_t input = 0;
        ASSERT_EQ(modbus_read_bits(clients[i].get(), 0, 4, coils), 4) << i;
        ASSERT_EQ(modbus_read_input_bits(clients[i].get(), 10, 1, &input), 1) << i;
        EXPECT_EQ(std::vector<uint8_t>(coils, coils + 4), std::vector<uint8_t>(4, 1)) << i;
        EXPECT_EQ(input, 1) << i;
    }
    EXPECT_EQ(ReadWholeFile(bridge.simFile()).substr(20, 4), "1111");

    // The others stay served when some leave.
    clients[0].reset();
    clients[2].reset();
    ASSERT_EQ(modbus_write_bit(clients[3].get(), 0, 0), 1);
    uint8_t coil = 9;
    ASSERT_EQ(modbus_read_bits(clients[1].get(), 0, 1, &coil), 1);
    EXPECT_EQ(coil, 0);

    expectSigintEnd(bridge);
    std::set<std::string> sockets;
    const std::string& out = bridge.process.out();
    const std::regex line("New connection from 127\\.0\\.0\\.1:\\d+ on socket (\\d+)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        sockets.insert((*it)[1]);
    EXPECT_EQ(sockets.size(), 4u) << out;
    EXPECT_EQ(CountOf(out, "Connection closed on socket"), 2);
}

TEST(Bridge, ConnectionAndClosingLinesNameTheClientPortAndTheSameSocket)
{
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start(""));
    for (int round = 0; round < 2; round++) {
        const int fd = connectRaw(bridge.port);
        ASSERT_NE(fd, -1);
        const int socket = socketOf(bridge.process, localPort(fd));
        ASSERT_NE(socket, -1) << bridge.process.out();

        close(fd);  // without sending anything
        EXPECT_TRUE(bridge.process.waitForOutput("Connection closed on socket " + std::to_string(socket) + "\n",
                                                 round + 1))
            << bridge.process.out();
    }
    expectSigintEnd(bridge);
}

TEST(Bridge, RegistersAreServedButNeverTouched)
{
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start("12,O,0\n11,I,0\n"));
    bridge.setLevel(11, '1');
    ModbusClient client = connectClient(bridge.port);
    ASSERT_TRUE(client);

    const uint16_t written[3] = {7, 8, 65535};
    ASSERT_EQ(modbus_write_registers(client.get(), 0, 3, written), 3);
    ASSERT_EQ(modbus_write_register(client.get(), 999, 4242), 1);
    ASSERT_EQ(modbus_write_bit(client.get(), 0, 1), 1);

    uint16_t holding[3] = {};
    uint16_t last = 0;
    ASSERT_EQ(modbus_read_registers(client.get(), 0, 3, holding), 3);
    ASSERT_EQ(modbus_read_registers(client.get(), 999, 1, &last), 1);
    EXPECT_EQ(std::vector<uint16_t>(holding, holding + 3), std::vector<uint16_t>(written, written + 3));
    EXPECT_EQ(last, 4242);
    for (int start : {0, 990}) {
        uint16_t input[10];
        std::fill(std::begin(input), std::end(input), 1);
        ASSERT_EQ(modbus_read_input_registers(client.get(), start, 10, input), 10);
        EXPECT_EQ(std::vector<uint16_t>(input, input + 10), std::vector<uint16_t>(10, 0)) << start;
    }

    // 1000 entries per table, and no more.
    uint8_t bits[2];
    uint16_t registers[2];
    EXPECT_EQ(modbus_read_bits(client.get(), 1000, 1, bits), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(modbus_read_input_bits(client.get(), 999, 2, bits), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(modbus_read_registers(client.get(), 1000, 1, registers), -1);
    EXPECT_EQ(errno, EMBXILADD);
    expectSigintEnd(bridge);
}

// A map that cannot be opened is served as an empty one, but says so once
// at start: a mistyped -c would otherwise pass for a map without entries.
TEST(Bridge, EmptyMissingOrUnopenableMapServesZeroTablesWithBareTrace)
{
    const struct {
        const char* what;
        const char* map;    // -c beyond the bridge's own empty map; "" for none
        const char* error;  // the warning's reason; "" for no warning
    } cases[] = {
        {"empty", "", ""},
        {"missing", "no-such.conf", "No such file or directory"},
        // Below a plain file: ENOTDIR, for root as for anyone.
        {"under a file", "pinmap.conf/pinmap.conf", "Not a directory"},
    };
    for (const auto& c : cases) {
        BridgeProcess bridge;
        BridgeSetup setup;
        std::string err;
        if (*c.map) {
            // A later -c wins over the one that names the bridge's own map.
            setup.args = {"-c", bridge.dir.file(c.map)};
            err = "pinbridge: cannot read the pin map " + bridge.dir.file(c.map) + ": " + c.error
                  + "; serving no pins\n";
        }
        ASSERT_TRUE(bridge.start("", setup)) << c.what;
        ModbusClient client = connectClient(bridge.port);
        ASSERT_TRUE(client);

        uint8_t coils[10], inputs[10];
        std::fill(std::begin(coils), std::end(coils), 9);
        std::fill(std::begin(inputs), std::end(inputs), 9);
        ASSERT_EQ(modbus_read_bits(client.get(), 0, 10, coils), 10);
        ASSERT_EQ(modbus_read_input_bits(client.get(), 990, 10, inputs), 10);
        EXPECT_EQ(std::vector<uint8_t>(coils, coils + 10), std::vector<uint8_t>(10, 0));
        EXPECT_EQ(std::vector<uint8_t>(inputs, inputs + 10), std::vector<uint8_t>(10, 0));
        client.reset();
        ASSERT_TRUE(bridge.process.waitForOutput("Connection closed on socket"));

        expectSigintEnd(bridge, err);
        // Everything after the map is bare refresh blocks and the two
        // connection lines.
        std::string out = std::regex_replace(bridge.process.out(),
                                             std::regex("(New connection from|Connection closed on).*\n"), "");
        const std::string head = "Valdor pinbridge slave\nMapping:\nMapping finish.\n";
        const std::string block = "Readings gpios...\nReading finish\n";
        ASSERT_EQ(out.substr(0, head.size()), head) << c.what;
        out.erase(0, head.size());
        EXPECT_EQ(out, [&] {
            std::string blocks;
            for (int i = 0; i < CountOf(out, block); i++)
                blocks += block;
            return blocks;
        }()) << c.what;
        EXPECT_GE(CountOf(out, block), 4) << c.what;
    }
}

// Ctrl-C (status 2) and systemctl stop (SIGTERM, status 0) end the
// serving alike, without a word.
TEST(Bridge, AStopSignalEndsServingWithItsStatusAndNoMessage)
{
    for (const StopSignalStatus& c : kStopSignalStatuses) {
        SCOPED_TRACE(strsignal(c.signo));
        BridgeProcess bridge;
        ASSERT_TRUE(bridge.start("12,O,0\n"));
        ModbusClient client = connectClient(bridge.port);
        ASSERT_TRUE(client);
        ASSERT_TRUE(bridge.waitRefreshes(2));
        const std::string before = bridge.process.out();

        bridge.process.signal(c.signo);
        EXPECT_EQ(bridge.process.exitCode(), c.status);
        EXPECT_EQ(bridge.process.err(), "");
        EXPECT_EQ(bridge.process.out(), before);

        // Also while a request is still arriving: the signal waits for the
        // request to be dealt with.
        BridgeProcess busy;
        ASSERT_TRUE(busy.start("12,O,0\n"));
        const int fd = connectRaw(busy.port);
        ASSERT_NE(fd, -1);
        ASSERT_NE(socketOf(busy.process, localPort(fd)), -1);
        const unsigned char partial[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01};
        ASSERT_EQ(send(fd, partial, sizeof(partial), 0), static_cast<ssize_t>(sizeof(partial)));
        busy.process.signal(c.signo);
        EXPECT_EQ(busy.process.exitCode(), c.status);
        EXPECT_EQ(busy.process.err(), "");
        close(fd);
    }
}

// A pin map that is a FIFO holds the start-up in the middle of reading the
// map for as long as the test keeps its end open: the SIGINT provably comes
// during start-up. It waits for the map to be read, then ends the bridge
// before it sets a pin mode or listens.
TEST(Bridge, SigintDuringStartUpEndsWithStatusTwoBeforeServing)
{
    TempDir dir;
    const std::string fifo = dir.file("pinmap.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess process;
    ASSERT_TRUE(process.start(PINBRIDGE_PATH, {"-c", fifo, "-p", std::to_string(freePort()), "-g",
                                               "sim:" + dir.file("gpio.sim")}));

    // Fails with ENXIO until the bridge has opened the map.
    int writer = -1;
    ASSERT_TRUE(process.waitFor([&] {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer != -1 || !process.running();
    }));
    ASSERT_NE(writer, -1) << process.err();
    const std::string entry = "12,O,0\n";
    EXPECT_EQ(write(writer, entry.data(), entry.size()), static_cast<ssize_t>(entry.size()));
    EXPECT_TRUE(process.waitForOutput("Pin:12 -> O:0\n"));

    process.signal(SIGINT);
    close(writer);

    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_EQ(process.err(), "");
    EXPECT_EQ(process.out(), "Valdor pinbridge slave\nMapping:\nPin:12 -> O:0\nMapping finish.\n");
    EXPECT_EQ(ReadWholeFile(dir.file("gpio.sim")), blankSim()) << "no pin mode set";
}

TEST(Bridge, GarbageAndTruncatedFramesLeaveTheOtherClientsServed)
{
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start("12,O,0\n"));
    ModbusClient good = connectClient(bridge.port);
    ASSERT_TRUE(good);

    std::string noise(260, '\0');
    unsigned state = 12345;
    for (char& c : noise) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 16);
    }
    const std::vector<std::string> frames = {
        noise,
        // header announcing far more than any frame can hold
        std::string("\x00\x01\x00\x00\xff\xff\x01\x03\x00\x00", 10),
        // write multiple coils whose byte count runs past the frame
        std::string("\x00\x02\x00\x00\x00\x08\x01\x0f\x00\x00\x07\xd0\xff", 13),
        // unknown function code
        std::string("\x00\x03\x00\x00\x00\x02\x01\x55", 8),
        // a request cut short, the connection left open
        std::string("\x00\x04\x00\x00\x00\x06\x01\x01", 8),
    };

    int round = 0;
    for (const std::string& frame : frames) {
        const int fd = connectRaw(bridge.port);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));

        const int level = ++round % 2;
        uint8_t coil = 9;
        ASSERT_EQ(modbus_write_bit(good.get(), 0, level), 1) << round;
        ASSERT_EQ(modbus_read_bits(good.get(), 0, 1, &coil), 1) << round;
        EXPECT_EQ(coil, level) << round;
        EXPECT_EQ(bridge.level(12), level ? '1' : '0') << round;
        ASSERT_TRUE(bridge.process.running()) << bridge.process.err();
        close(fd);
    }

    // A sender that stalls in the middle of a frame is dropped, not waited for.
    const int stalled = connectRaw(bridge.port);
    ASSERT_NE(stalled, -1);
    ASSERT_EQ(send(stalled, "\x00\x05\x00", 3, MSG_NOSIGNAL), 3);
    EXPECT_TRUE(closedByPeer(stalled));
    close(stalled);
    uint8_t coil = 9;
    ASSERT_EQ(modbus_read_bits(good.get(), 0, 1, &coil), 1);

    expectSigintEnd(bridge);
}

TEST(Bridge, QuietLeavesOutTheTraceOnly)
{
    BridgeProcess bridge;
    std::string sim = blankSim();
    sim[11] = '1';
    BridgeSetup setup;
    setup.args = {"--quiet"};
    setup.simContent = sim;
    ASSERT_TRUE(bridge.start("12,O,0\n11,I,1\n", setup));
    ModbusClient client = connectClient(bridge.port);
    ASSERT_TRUE(client);
    ASSERT_EQ(modbus_write_bit(client.get(), 0, 1), 1);
    uint8_t coil = 0;
    ASSERT_EQ(modbus_read_bits(client.get(), 0, 1, &coil), 1);

    expectSigintEnd(bridge);
    const std::string& out = bridge.process.out();
    EXPECT_EQ(out.rfind("Valdor pinbridge slave\nMapping:\nPin:12 -> O:0\nPin:11 -> I:1\nMapping finish.\n", 0),
              0u)
        << out;
    for (const char* kept : {"Input pin 11 change to 1\n", "Output pin 12 change to 1 (bit 0)\n",
                             "New connection from 127.0.0.1:", "Connection closed on socket"})
        EXPECT_NE(out.find(kept), std::string::npos) << kept;
    for (const char* left : {"Readings gpios...", "Reading finish", "O:0 = ", "I:1 = "})
        EXPECT_EQ(out.find(left), std::string::npos) << left;
}

// With descriptors 3 to 1020 taken, the stop signals' descriptor gets
// 1021, the listening socket 1022, the first client 1023 and the next one
// a number beyond 1023, which select cannot watch.
TEST(Bridge, ConnectionBeyondTheSocketSetIsClosedAndTheOthersGoOn)
{
    BridgeProcess bridge;
    BridgeSetup setup;
    setup.spawn.occupyFdsUpTo = 1020;
    ASSERT_TRUE(bridge.start("12,O,0\n", setup));
    ModbusClient inside = connectClient(bridge.port);
    ASSERT_TRUE(inside);
    const int insideSocket = socketOf(bridge.process, localPort(modbus_get_socket(inside.get())));
    ASSERT_NE(insideSocket, -1);
    ASSERT_LT(insideSocket, FD_SETSIZE);

    const int outside = connectRaw(bridge.port);
    ASSERT_NE(outside, -1);
    EXPECT_TRUE(bridge.process.waitFor([&] {
        return bridge.process.err().find("does not fit the socket set") != std::string::npos;
    })) << bridge.process.err();
    EXPECT_TRUE(closedByPeer(outside));
    close(outside);

    ASSERT_EQ(modbus_write_bit(inside.get(), 0, 1), 1);
    uint8_t coil = 0;
    ASSERT_EQ(modbus_read_bits(inside.get(), 0, 1, &coil), 1);
    EXPECT_EQ(coil, 1);
    EXPECT_EQ(bridge.level(12), '1');

    bridge.process.signal(SIGINT);
    EXPECT_EQ(bridge.process.exitCode(), 2);
    EXPECT_EQ(CountOf(bridge.process.out(), "New connection from"), 1);
}

// With descriptors up to 1023 taken, the listening socket itself lands
// beyond the socket set.
TEST(Bridge, ListeningSocketBeyondTheSocketSetEndsWithStatus255)
{
    TempDir dir;
    dir.write("pinmap.conf", "12,O,0\n");
    ChildProcess process;
    SpawnOptions spawn;
    spawn.occupyFdsUpTo = FD_SETSIZE - 1;
    ASSERT_TRUE(process.start(PINBRIDGE_PATH, {"-c", dir.file("pinmap.conf"), "-p", std::to_string(freePort()),
                                               "-g", "sim:" + dir.file("gpio.sim")},
                              spawn));
    EXPECT_EQ(process.exitCode(), 255);
    EXPECT_EQ(process.err().rfind("pinbridge: Unable to listen TCP connection: socket ", 0), 0u) << process.err();
    EXPECT_NE(process.err().find("does not fit the socket set"), std::string::npos) << process.err();
}

TEST(Bridge, PortInUseEndsWithStatus255)
{
    int port = 0;
    const int holder = listenOnFreePort(INADDR_ANY, 1, port);
    ASSERT_NE(holder, -1);

    TempDir dir;
    dir.write("pinmap.conf", "12,O,0\n");
    ChildProcess process;
    ASSERT_TRUE(process.start(PINBRIDGE_PATH, {"-c", dir.file("pinmap.conf"), "-p",
                                               std::to_string(port), "-g",
                                               "sim:" + dir.file("gpio.sim")}));
    EXPECT_EQ(process.exitCode(), 255);
    EXPECT_EQ(process.err(), "pinbridge: Unable to listen TCP connection on port " + std::to_string(port) +
                                 ": Address already in use\n");
    EXPECT_EQ(process.out(), "Valdor pinbridge slave\nMapping:\nPin:12 -> O:0\nMapping finish.\n");
    close(holder);
}

}  // namespace
