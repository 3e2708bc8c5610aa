// The built pacer under a service manager that watches it: the messages on
// the notification socket it is given, when they come, and what its
// commands see of it.
#include "child_process.h"
#include "notify_socket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

SpawnOptions UnderManager(const NotifySocket& manager, std::chrono::microseconds watchdog)
{
    SpawnOptions options;
    options.env = manager.environment(watchdog);
    options.env.push_back("PACER_NOTIFY_MARK=here");
    return options;
}

void ExpectStoppingLastOnSigint(ChildProcess& pacer, NotifySocket& manager)
{
    const auto status = pacer.interruptUntilExit(20s);
    ASSERT_TRUE(status.has_value()) << "pacer did not end on SIGINT";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    ExpectStoppingLast(manager);
}

TEST(PacerNotify, ReadyAfterTheStartUpPassThenAliveEverySweepThenStopping)
{
    TempDir dir;
    const std::string seen = dir.file("environment");
    std::string table;
    for (int i = 0; i < 4; ++i)
        table += "0;true;0\n";
    table += "0;env > " + seen + ";0\n";
    NotifySocket manager;
    ChildProcess pacer(PACER_BINARY, {dir.write("pacertab", table)}, UnderManager(manager, 2000000us));

    const std::optional<std::string> ready = manager.receive(kChildTimeout);
    const Clock::time_point readyAt = Clock::now();
    ASSERT_TRUE(ready);
    EXPECT_TRUE(HasAssignment(*ready, "READY=1")) << *ready;
    EXPECT_TRUE(HasAssignment(*ready, "STATUS=Active commands: 5")) << *ready;
    EXPECT_TRUE(HasAssignment(*ready, "WATCHDOG=1")) << *ready;
    // Five starts 100 ms apart come first.
    EXPECT_GE(readyAt - pacer.started(), 500ms);

    // Half of WATCHDOG_USEC apart, from the sweeps.
    ExpectKeepAlives(manager, readyAt, 6s, 1s);

    ExpectStoppingLastOnSigint(pacer, manager);

    // What the manager says to pacer is not for its commands.
    const std::string environment = ReadWholeFile(seen);
    EXPECT_NE(environment.find("PACER_NOTIFY_MARK=here\n"), std::string::npos) << environment;
    for (const char* variable : {"NOTIFY_SOCKET=", "WATCHDOG_USEC="})
        EXPECT_EQ(environment.find(variable), std::string::npos) << environment;
}

TEST(PacerNotify, WithoutAWatchdogOnlyReadyAndStopping)
{
    TempDir dir;
    NotifySocket manager;
    ChildProcess pacer(PACER_BINARY, {dir.write("pacertab", "0;true;0\n")}, UnderManager(manager, 0us));

    const std::optional<std::string> ready = manager.receive(kChildTimeout);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, "READY=1\nSTATUS=Active commands: 1");
    EXPECT_FALSE(manager.receive(3s)) << "a keep-alive nobody asked for";
    ExpectStoppingLastOnSigint(pacer, manager);
}

TEST(PacerNotify, AWatchdogShorterThanTwoSweepsIsReported)
{
    TempDir dir;
    NotifySocket manager;
    ChildProcess pacer(PACER_BINARY, {dir.write("pacertab", "")}, UnderManager(manager, 1500000us));
    ASSERT_TRUE(manager.receive(kChildTimeout));
    const std::string warning = "(WATCHDOG_USEC=1500000) is shorter than two sweeps";
    EXPECT_TRUE(pacer.waitFor([&] { return pacer.err().find(warning) != std::string::npos; })) << pacer.err();
    ExpectStoppingLastOnSigint(pacer, manager);
}

TEST(PacerNotify, ASweepThatHangsStopsTheKeepAlives)
{
    TempDir dir;
    // Opening a FIFO for reading waits for a writer: the watchdog check of
    // the first sweep hangs there.
    const std::string fifo = dir.file("inc");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    NotifySocket manager;
    ChildProcess pacer(PACER_BINARY, {dir.write("pacertab", "0;true;0;" + fifo + "\n")},
                       UnderManager(manager, 2000000us));
    ASSERT_TRUE(manager.receive(kChildTimeout));

    EXPECT_FALSE(manager.receive(4s)) << "a keep-alive while the sweep hangs";

    // Let the check read a line; the sweep ends and tells the manager.
    {
        FileDescriptor writer(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(writer.valid());
        const std::string line = "1;1\n";
        ASSERT_EQ(write(writer.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    const std::optional<std::string> alive = manager.receive(kChildTimeout);
    ASSERT_TRUE(alive);
    EXPECT_EQ(*alive, "WATCHDOG=1");
    // The next sweep hangs on the FIFO again; SIGINT cuts its open short.
    ExpectStoppingLastOnSigint(pacer, manager);
}

} // namespace
