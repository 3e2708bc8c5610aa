// The built bridge under a service manager that watches it: ready once it
// listens, alive from every turn of its loop, stopping on the way out.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>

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

TEST(BridgeNotify, ReadyOnceItListensThenAliveThenStopping)
{
    TempDir dir;
    NotifySocket manager;
    ChildProcess process;
    std::optional<std::string> ready;
    int port = 0;
    // Another test may take the free port first: the bridge then ends
    // without READY=1, and another port is tried.
    for (int attempt = 0; attempt < 3 && !ready; attempt++) {
        port = freePort();
        SpawnOptions spawn;
        spawn.env = manager.environment(2000000us);
        ASSERT_TRUE(process.start(PINBRIDGE_PATH,
                                  {"-q", "-c", dir.write("pinmap.conf", "11,I,0\n12,O,1\n"), "-p",
                                   std::to_string(port), "-g", "sim:" + dir.file("gpio.sim")},
                                  spawn));
        ready = manager.receive(kChildTimeout);
    }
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

TEST(BridgeNotify, ALoopThatHangsStopsTheKeepAlives)
{
    NotifySocket manager;
    Bridge bridge;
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
