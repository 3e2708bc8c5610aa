// The built bridge under a service manager that watches it: ready once it
// listens, alive from every turn of its loop, stopping on the way out.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "bridge_support.h"
#include "notify_socket.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void expectStoppingLastOnSigint(ChildProcess& process, NotifySocket& manager)
{
    process.signal(SIGINT);
    EXPECT_EQ(process.exitCode(), 2);
    ExpectStoppingLast(manager);
}

// The bridge, quiet, on map with the simulated header of dir, started on a
// free port under manager (its watchdog every watchdog, none for zero).
// Returns the first message, READY=1 with the STATUS, or nothing when the
// bridge did not get so far. Another test may take the free port first:
// the bridge then ends without READY=1, and another port is tried.
std::optional<std::string> startReady(ChildProcess& process, NotifySocket& manager, std::chrono::microseconds watchdog,
                                      const std::string& map, const TempDir& dir, int& port)
{
    std::optional<std::string> ready;
    for (int attempt = 0; attempt < 3 && !ready; attempt++) {
        port = freePort();
        SpawnOptions spawn;
        spawn.env = manager.environment(watchdog);
        if (!process.start(PINBRIDGE_PATH,
                           {"-q", "-c", map, "-p", std::to_string(port), "-g", "sim:" + dir.file("gpio.sim")}, spawn))
            return std::nullopt;
        ready = manager.receive(kChildTimeout);
    }
    return ready;
}

TEST(BridgeNotify, ReadyOnceItListensThenAliveThenStopping)
{
    TempDir dir;
    NotifySocket manager;
    ChildProcess process;
    int port = 0;
    const std::optional<std::string> ready =
        startReady(process, manager, 2000000us, dir.write("pinmap.conf", "11,I,0\n12,O,1\n"), dir, port);
    ASSERT_TRUE(ready) << process.err();
    const Clock::time_point readyAt = Clock::now();
    EXPECT_TRUE(HasAssignment(*ready, "READY=1")) << *ready;
    EXPECT_TRUE(HasAssignment(*ready, "STATUS=Serving 2 pins on port " + std::to_string(port))) << *ready;
    // Ready means listening.
    const int client = connectRaw(port);
    EXPECT_NE(client, -1);
    if (client != -1)
        close(client);

    // Half of WATCHDOG_USEC apart, though no client wakes the loop.
    ExpectKeepAlives(manager, readyAt, 5s, 1s);

    expectStoppingLastOnSigint(process, manager);
}

// Ctrl-C and systemctl stop both end the loop in order, STOPPING=1 last
// and nothing said; SIGTERM, the service manager's stop, with status 0.
TEST(BridgeNotify, EitherStopSignalEndsServingWithStoppingLast)
{
    for (const StopSignalStatus& c : kStopSignalStatuses) {
        SCOPED_TRACE(strsignal(c.signo));
        TempDir dir;
        NotifySocket manager;
        ChildProcess process;
        int port = 0;
        const std::optional<std::string> ready =
            startReady(process, manager, 2000000us, dir.write("pinmap.conf", "11,I,0\n12,O,1\n"), dir, port);
        ASSERT_TRUE(ready) << process.err();

        process.signal(c.signo);
        EXPECT_EQ(process.exitCode(), c.status);
        ExpectStoppingLast(manager);
        EXPECT_EQ(process.err(), "");
    }
}

// Of a watchdog so long that its nanoseconds overflowed, a day is taken:
// the loop waits for clients, not for a keep-alive that is always due.
TEST(BridgeNotify, AHugeWatchdogIsTakenAsADayAndTheLoopDoesNotSpin)
{
    for (const char* usec : {"9223372036854775807", "18446744073709551614"}) {
        TempDir dir;
        NotifySocket manager;
        ChildProcess process;
        SpawnOptions spawn;
        spawn.env = manager.environment(0us);
        spawn.env.push_back(std::string("WATCHDOG_USEC=") + usec);
        std::optional<std::string> ready;
        // Another test may take the free port first; then another is tried.
        for (int attempt = 0; attempt < 3 && !ready; attempt++) {
            ASSERT_TRUE(process.start(PINBRIDGE_PATH, {"-q", "-c", dir.write("pinmap.conf", "11,I,0\n"), "-p",
                                                       std::to_string(freePort()), "-g", "sim:" + dir.file("gpio.sim")},
                                      spawn))
                << process.startError();
            ready = manager.receive(kChildTimeout);
        }
        ASSERT_TRUE(ready) << process.err();
        EXPECT_TRUE(HasAssignment(*ready, "WATCHDOG=1")) << *ready;
        // A loop that spun sent tens of thousands.
        const size_t alive = manager.receiveUntil(Clock::now() + 3s).size();
        EXPECT_LE(alive, 3u) << usec;
        expectStoppingLastOnSigint(process, manager);
    }
}

// "Serving 0 pins" alone reads as a map without entries; a map that could
// not be opened says so beside the count. An existing empty map keeps the
// bare count, which the package's checks look for.
TEST(BridgeNotify, StatusSaysWhyAMapServesNoPin)
{
    const struct {
        const char* map;     // in the test's directory
        const char* reason;  // after the count; "" for none
    } cases[] = {
        {"empty.conf", ""},
        {"no-such.conf", ": the pin map DIR/no-such.conf is missing"},
        {"empty.conf/pinmap.conf", ": the pin map DIR/empty.conf/pinmap.conf cannot be read (Not a directory)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("empty.conf", "");
        NotifySocket manager;
        ChildProcess process;
        int port = 0;
        const std::optional<std::string> ready = startReady(process, manager, 0us, dir.file(c.map), dir, port);
        ASSERT_TRUE(ready) << c.map << ": " << process.err();
        std::string reason = c.reason;
        for (std::size_t at; (at = reason.find("DIR/")) != std::string::npos;)
            reason.replace(at, 4, dir.path() + "/");
        EXPECT_TRUE(HasAssignment(*ready, "STATUS=Serving 0 pins on port " + std::to_string(port) + reason))
            << *ready;
        expectStoppingLastOnSigint(process, manager);
    }
}

TEST(BridgeNotify, ALoopThatHangsStopsTheKeepAlives)
{
    NotifySocket manager;
    BridgeProcess bridge;
    const std::string log = bridge.dir.file("calls.log");
    const std::string hang = bridge.dir.file("hang");
    BridgeSetup setup;
    setup.sim = false;
    setup.args = {"-g", "wiringpi"};
    setup.spawn.env = manager.environment(2000000us);
    setup.spawn.env.insert(setup.spawn.env.end(), {"LD_LIBRARY_PATH=" WIRINGPI_STANDIN_DIR,
                                                   "WIRINGPI_STANDIN_LOG=" + log, "WIRINGPI_STANDIN_HANG=" + hang});
    ASSERT_TRUE(bridge.start("11,I,0\n", setup)) << bridge.process.err();
    ASSERT_TRUE(manager.receive(kChildTimeout));

    // The next refresh's read of pin 11 hangs; what was sent before it is
    // already on the socket.
    WriteWholeFile(hang, "");
    ASSERT_TRUE(bridge.process.waitFor([&] { return ReadWholeFile(log).find("hang\n") != std::string::npos; }));
    manager.drain();
    EXPECT_FALSE(manager.receive(3s)) << "a keep-alive while the loop hangs";

    ASSERT_EQ(unlink(hang.c_str()), 0);
    const std::optional<std::string> alive = manager.receive(kChildTimeout);
    ASSERT_TRUE(alive);
    EXPECT_EQ(*alive, "WATCHDOG=1");
    expectStoppingLastOnSigint(bridge.process, manager);
}

}  // namespace
