// The bridge's start-up as the world around it makes it: a reader of its
// standard output that goes away, standard descriptors closed by whoever
// started it, a SIGINT or SIGTERM while the read of a map that gives
// nothing waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "bridge_support.h"

namespace {

// What descriptor fd of process pid is open on, as /proc shows it.
std::string linkOf(pid_t pid, int fd)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length < 0 ? "(" + path + ": " + std::strerror(errno) + ")" : std::string(target, length);
}

// Waits until a connection to port is accepted; false once alive() no
// longer holds, or after the time-out.
bool waitListening(int port, const std::function<bool()>& alive)
{
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!alive())
            return false;
        const int fd = connectRaw(port);
        if (fd != -1) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Reads fd until text has come; false at its end or after the time-out.
bool readUntil(int fd, const std::string& text)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
    while (got.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0)
            continue;
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Two clients one after the other, each answered: coil 0 written and read
// back, discrete input 0 read.
void expectServed(int port)
{
    for (const int value : {1, 0}) {
        ModbusClient client = connectClient(port);
        ASSERT_TRUE(client) << "no connection on port " << port;
        EXPECT_EQ(modbus_write_bit(client.get(), 0, value), 1) << modbus_strerror(errno);
        uint8_t coil = 2;
        EXPECT_EQ(modbus_read_bits(client.get(), 0, 1, &coil), 1) << modbus_strerror(errno);
        EXPECT_EQ(coil, value);
        uint8_t input = 2;
        EXPECT_EQ(modbus_read_input_bits(client.get(), 0, 1, &input), 1) << modbus_strerror(errno);
        EXPECT_EQ(input, 0);
    }
}

const char* const kMap = "11,I,0\n12,O,0\n";

// As "pinbridge ... | head -n 1" leaves it: every line after the banner
// meets a pipe without a reader. The trace is lost, the bridge serves on
// and ends as it always does.
TEST(StartUp, AReaderOfStandardOutputThatGoesLeavesTheBridgeServing)
{
    TempDir dir;
    const std::string map = dir.write("pinmap.conf", kMap);
    const std::string errPath = dir.file("stderr");
    SpawnedChild bridge;
    int port = 0;
    // Another test may take the free port before the bridge binds it.
    for (int attempt = 0;; attempt++) {
        ASSERT_LT(attempt, 3) << "no free port";
        port = freePort();
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        FileDescriptor reader(ends[0]);
        FileDescriptor writer(ends[1]);
        FileDescriptor errors(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(errors.valid());
        std::string error;
        ASSERT_TRUE(bridge.start({PINBRIDGE_PATH, "-c", map, "-p", std::to_string(port), "-g",
                                  "sim:" + dir.file("gpio.sim")},
                                 writer.get(), errors.get(), {}, error))
            << error;
        writer.close();
        ASSERT_TRUE(readUntil(reader.get(), "Valdor pinbridge slave\n"));
        reader.close();
        if (waitListening(port, [&] { return bridge.running(); }))
            break;
        ASSERT_FALSE(bridge.running()) << "not listening on port " << port;
        const std::string said = ReadWholeFile(errPath);
        ASSERT_EQ(bridge.waitStatus(), 255 << 8) << DescribeWaitStatus(bridge.waitStatus()) << ": " << said;
        ASSERT_NE(said.find("Unable to listen"), std::string::npos) << said;
    }

    expectServed(port);
    EXPECT_TRUE(bridge.running());
    bridge.signal(SIGINT);
    const std::optional<int> status = bridge.waitEnded(kChildTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(DescribeWaitStatus(*status), "exit status 2");
    EXPECT_EQ(ReadWholeFile(errPath), "");
}

// Started with standard descriptors closed, the bridge opens /dev/null in
// their place before anything else: its listening socket, the map or the
// sim file would otherwise take those numbers, and the trace and the
// messages go into them.
TEST(StartUp, ClosedStandardDescriptorsAreFilledBeforeTheBridgeOpensAnything)
{
    struct Closed {
        std::string redirections;
        std::vector<int> fds;
    };
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(PINBRIDGE_PATH, resolved), nullptr) << PINBRIDGE_PATH;
    const std::string programFile = resolved;
    bool heldByEmulator = false;
    for (const Closed& closed : {Closed{">&-", {1}}, Closed{"<&- >&-", {0, 1}}, Closed{"<&- >&- 2>&-", {0, 1, 2}}}) {
        SCOPED_TRACE(closed.redirections);
        TempDir dir;
        const std::string map = dir.write("pinmap.conf", kMap);
        ChildProcess process;
        int port = 0;
        for (int attempt = 0;; attempt++) {
            ASSERT_LT(attempt, 3) << "no free port";
            port = freePort();
            ASSERT_TRUE(process.start("/bin/sh", {"-c", "exec \"$0\" \"$@\" " + closed.redirections, PINBRIDGE_PATH,
                                                  "-c", map, "-p", std::to_string(port), "-g",
                                                  "sim:" + dir.file("gpio.sim")}))
                << process.startError();
            if (waitListening(port, [&] { return process.running(); }))
                break;
            ASSERT_EQ(process.exitCode(), 255) << process.err();
            ASSERT_NE(process.err().find("Unable to listen"), std::string::npos) << process.err();
        }

        for (const int fd : closed.fds) {
            const std::string target = linkOf(process.pid(), fd);
            // qemu-user, which binfmt_misc runs the board's build under,
            // holds the program itself open on the lowest free descriptor
            // before the program runs: no gap is left there to fill.
            if (target == programFile) {
                heldByEmulator = true;
                continue;
            }
            EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
        }
        expectServed(port);
        EXPECT_TRUE(process.running());
        process.signal(SIGINT);
        EXPECT_EQ(process.exitCode(), 2);
        EXPECT_EQ(process.err(), "");
        EXPECT_EQ(process.out(), "");
    }
    if (heldByEmulator)
        GTEST_SKIP() << "an emulator held the program open on a closed standard descriptor; the rest passed";
}

// A FIFO as the map, which nobody opens, or whose writer says nothing:
// the read of the map waits, and one SIGINT or SIGTERM ends the bridge
// there, as at every other step of its start-up, with the signal's status
// and nothing on standard error.
TEST(StartUp, AStopSignalEndsTheBridgeWhileTheReadOfItsMapWaits)
{
    for (const StopSignalStatus& s : kStopSignalStatuses) {
        for (const bool writerHolds : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(s.signo)) + (writerHolds ? ", a silent writer" : ", no writer"));
            TempDir dir;
            const std::string fifo = dir.file("pinmap.fifo");
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            ChildProcess process;
            ASSERT_TRUE(process.start(PINBRIDGE_PATH, {"-c", fifo, "-p", std::to_string(freePort()), "-g",
                                                       "sim:" + dir.file("gpio.sim")}));
            // Said just before the map is opened.
            ASSERT_TRUE(process.waitForOutput("Mapping:\n")) << process.err();
            FileDescriptor writer;
            if (writerHolds) {
                // Fails with ENXIO until the bridge has the FIFO open.
                ASSERT_TRUE(process.waitFor([&] {
                    writer = FileDescriptor(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                    return writer.valid() || !process.running();
                }));
                ASSERT_TRUE(writer.valid()) << process.err();
            }

            // One signal only: a bridge that keeps it waiting is ended by
            // the time-out, with another status.
            process.signal(s.signo);
            EXPECT_EQ(process.exitCode(), s.status);
            EXPECT_EQ(process.err(), "");
            EXPECT_EQ(process.out(), "Valdor pinbridge slave\nMapping:\nMapping finish.\n");
            EXPECT_EQ(ReadWholeFile(dir.file("gpio.sim")), blankSim()) << "a pin mode was set";
        }
    }
}

// The safe-level options named pins the map does not make outputs of: the
// bridge reads its map, then ends with the one line that names the first
// such pin, before a pin mode is set or the port listened on.
const std::string kCountNeedsChardev =
    "--count needs the GPIO character device (--gpio chardev): only its edge events see a pulse between two reads";

TEST(StartUp, SafeLevelPinsTheMapRefusesEndTheBridgeWithOneLine)
{
    struct Refusal {
        std::vector<std::string> args;
        std::string line;
    };
    const Refusal refusals[] = {
        {{"--failsafe", "5", "--safe-high", "12", "--safe-hold", "13,12"},
         "pin 12 is in both --safe-high and --safe-hold"},
        {{"--failsafe", "5", "--safe-high", "11"}, "--safe-high: pin 11 is not an output of the map"},
        {{"--safe-hold", "12,7"}, "--safe-hold: pin 7 is not an output of the map"},
        {{"--failsafe", "5", "--safe-high", "5"}, "--safe-high: pin 5 is not an output of the map"},
        // A simulated header has no edge events: a pulse between two
        // reads would go uncounted.
        {{"--count", "11"}, kCountNeedsChardev},
        {{"--count", "all", "--count-edge", "both"}, kCountNeedsChardev},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.line);
        TempDir dir;
        const int port = freePort();
        std::vector<std::string> args = {"-q", "-c", dir.write("pinmap.conf", "11,I,0\n12,O,0\n13,O,1\n5,N,2\n"),
                                         "-p", std::to_string(port), "-g", "sim:" + dir.file("gpio.sim")};
        args.insert(args.end(), refusal.args.begin(), refusal.args.end());
        ChildProcess process;
        ASSERT_TRUE(process.start(PINBRIDGE_PATH, args));
        EXPECT_EQ(process.exitCode(), 64);
        EXPECT_EQ(process.err(), "pinbridge: " + refusal.line + "\n");
        EXPECT_EQ(ReadWholeFile(dir.file("gpio.sim")), blankSim()) << "a pin mode was set";
    }
}

}  // namespace
