// The keep-alive rule on a clock the test moves, and the built pacer under a
// service manager that watches it: the messages on the notification socket
// it is given, when they come, and what its commands see of it.
#include "child_process.h"
#include "notify_socket.h"
#include "service_notify.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// WATCHDOG_USEC set for the life of the object, WATCHDOG_PID unset: as the
// manager hands them to the daemon it starts.
class WatchdogVariable {
public:
    explicit WatchdogVariable(const char* usec)
    {
        unsetenv("WATCHDOG_PID");
        setenv("WATCHDOG_USEC", usec, 1);
    }
    ~WatchdogVariable() { unsetenv("WATCHDOG_USEC"); }
};

TEST(KeepAliveRule, AWatchdogIsTakenAsAskedUpToADay)
{
    const struct {
        const char* usec;
        Clock::duration every;  // half of it
    } cases[] = {
        {"2000000", 1s},
        {"30000000", 15s},
        {"1", 500ns},
        {"86400000000", 12h},
        {"86400000001", 12h},
        {"9223372036854775807", 12h},
        {"18446744073709551614", 12h},
        {"0", Clock::duration::zero()},
        {"none", Clock::duration::zero()},
    };
    for (const auto& c : cases) {
        WatchdogVariable variable(c.usec);
        const ServiceWatchdog watchdog = ServiceWatchdogRequested();
        EXPECT_EQ(watchdog.every, c.every) << c.usec;
        EXPECT_EQ(watchdog.step, Clock::duration::zero()) << c.usec;
    }
}

struct Gaps {
    int sent = 0;
    Clock::duration largest = Clock::duration::zero();
    Clock::duration smallest = Clock::duration::max();
};

// A small deterministic spread, from 0 up to below limit.
Clock::duration Spread(unsigned& seed, Clock::duration limit)
{
    seed = seed * 1103515245u + 12345u;
    return limit * static_cast<Clock::rep>((seed >> 8) % 1000) / 1000;
}

// pacer's loop on a clock the test moves: ready at an odd moment, then a
// sweep on every whole second, each late by up to late, NotifyAlive after
// each, for span. The gaps between keep-alives, the first counted from
// the ready (but not as the smallest).
Gaps RunSweeps(Clock::duration every, Clock::duration late, Clock::duration span)
{
    ServiceWatchdog watchdog;
    watchdog.every = every;
    watchdog.step = 1s;
    const Clock::time_point start = Clock::time_point() + 1000h;
    watchdog.last = start + 370ms;
    Gaps gaps;
    unsigned seed = 7;
    for (Clock::time_point tick = start + 1s; tick < start + span; tick += 1s) {
        const Clock::time_point now = tick + Spread(seed, late);
        const Clock::time_point before = watchdog.last;
        if (NotifyAlive(watchdog, now)) {
            gaps.largest = std::max(gaps.largest, now - before);
            // The ready itself may come just before a sweep.
            if (gaps.sent++ > 0)
                gaps.smallest = std::min(gaps.smallest, now - before);
            EXPECT_EQ(watchdog.last, now);
        }
    }
    return gaps;
}

// The keep-alives come at least every half of the watchdog, so that the
// gap never reaches the watchdog; a sweep that comes just before the half
// has passed sends, since the next would come too late.
TEST(KeepAliveRule, AtTheSweepsTheGapStaysBelowTheWatchdog)
{
    const Clock::duration watchdogs[] = {1500ms, 2s, 2500ms, 3s, 7s, 30s, 24h};
    const Clock::duration lateness[] = {0ms, 200ms, 900ms};
    for (const Clock::duration watchdog : watchdogs) {
        for (const Clock::duration late : lateness) {
            const Clock::duration every = watchdog / 2;
            const std::string name = std::to_string(std::chrono::duration<double>(watchdog).count()) +
                                     " s, sweeps late by up to " + std::to_string(late.count() / 1000000) + " ms";
            const Gaps gaps = RunSweeps(every, late, 3 * watchdog + 100s);
            EXPECT_GE(gaps.sent, 2) << name;
            // Half the watchdog, or one sweep when that is longer; a late
            // sweep adds its lateness.
            EXPECT_LE(gaps.largest, std::max<Clock::duration>(every, 1s) + late) << name;
            // Under two sweeps of watchdog, pacer warns: late sweeps may
            // reach it there.
            if (watchdog >= 2s && late < 1s) {
                EXPECT_LT(gaps.largest, watchdog) << name;
            }
            // Not every sweep either, when half the watchdog is longer.
            EXPECT_GE(gaps.smallest, (every > 1s ? every - 1s : 1s) - late) << name;
        }
    }
}

// The bridge waits as long as UntilNextAlive says, or less when a client
// wakes it: then each keep-alive comes exactly half the watchdog after the
// last, and no wait is ever zero, which would spin its loop.
TEST(KeepAliveRule, ALoopThatWaitsAsToldSendsEveryHalfWatchdogAndNeverSpins)
{
    for (const Clock::duration every : {Clock::duration(1s), Clock::duration(15s), Clock::duration(12h)}) {
        ServiceWatchdog watchdog;
        watchdog.every = every;
        Clock::time_point now = Clock::time_point() + 1000h;
        watchdog.last = now;
        Gaps gaps;
        unsigned seed = 11;
        for (long turn = 0; turn < 10000000 && gaps.sent < 20; ++turn) {
            const Clock::time_point before = watchdog.last;
            if (NotifyAlive(watchdog, now)) {
                ++gaps.sent;
                gaps.largest = std::max(gaps.largest, now - before);
                gaps.smallest = std::min(gaps.smallest, now - before);
            }
            const Clock::duration wait = UntilNextAlive(watchdog, now);
            ASSERT_GT(wait, Clock::duration::zero()) << "a loop that would spin, turn " << turn;
            // A client's request now and then cuts the wait short.
            now += std::min(wait, Spread(seed, 3s) + 1ms);
        }
        EXPECT_EQ(gaps.sent, 20);
        EXPECT_EQ(gaps.largest, every);
        EXPECT_EQ(gaps.smallest, every);
    }
}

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

    // At every sweep, half of WATCHDOG_USEC being no more than one.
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

// Of a watchdog so long that its nanoseconds overflowed, a day is taken:
// no false warning, no keep-alive at every sweep.
TEST(PacerNotify, AHugeWatchdogIsTakenAsADay)
{
    for (const char* usec : {"9223372036854775807", "18446744073709551614"}) {
        TempDir dir;
        NotifySocket manager;
        SpawnOptions options;
        options.env = manager.environment(0us);
        options.env.push_back("WATCHDOG_USEC=" + std::string(usec));
        ChildProcess pacer(PACER_BINARY, {dir.write("pacertab", "0;true;0\n")}, options);
        const std::optional<std::string> ready = manager.receive(kChildTimeout);
        ASSERT_TRUE(ready) << usec;
        EXPECT_TRUE(HasAssignment(*ready, "WATCHDOG=1")) << *ready;
        // Three sweeps at most in 3 s; the next keep-alive is 12 h away.
        const size_t alive = manager.receiveUntil(Clock::now() + 3s).size();
        EXPECT_LE(alive, 1u) << usec;
        ExpectStoppingLastOnSigint(pacer, manager);
        EXPECT_EQ(pacer.err(), "") << usec;
    }
}

// A standard output that nobody reads holds the sweep at its next line:
// every sweep reports the increment file it cannot open. The keep-alives
// stop with it, and come again once the output is read.
TEST(PacerNotify, ASweepThatHangsStopsTheKeepAlives)
{
    TempDir dir;
    NotifySocket manager;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    FileDescriptor output(ends[0]);
    FileDescriptor input(ends[1]);
    // Joined once pacer and its commands have let go of the pipe.
    std::thread reader;
    struct Joiner {
        std::thread& thread;
        ~Joiner()
        {
            if (thread.joinable())
                thread.join();
        }
    } joiner{reader};
    SpawnedChild pacer;
    std::string error;
    ASSERT_TRUE(pacer.start({PACER_BINARY, dir.write("pacertab", "0;true;0;" + dir.file("never") + "\n")},
                            input.get(), STDERR_FILENO, UnderManager(manager, 2000000us), error))
        << error;
    ASSERT_TRUE(manager.receive(kChildTimeout));

    // Filled through an open file description of its own, non-blocking,
    // while pacer's stays blocking.
    {
        FileDescriptor filler(
            open(("/proc/self/fd/" + std::to_string(input.get())).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(filler.valid()) << strerror(errno);
        const std::string block(4096, '.');
        while (write(filler.get(), block.data(), block.size()) > 0) {
        }
        while (write(filler.get(), block.data(), 1) > 0) {
        }
    }
    input.close();
    // What the sweeps sent before the pipe was full, and a sweep that was
    // past its line as it filled, sends within the second; none after it
    // can. One more is let pass, for a sweep that a loaded machine held
    // up between its line and its keep-alive.
    std::this_thread::sleep_for(1s);
    manager.drain();
    const size_t alive = manager.receiveUntil(Clock::now() + 4s).size();
    EXPECT_LE(alive, 1u) << "keep-alives while the sweep hangs";

    reader = std::thread([fd = output.get()] {
        char buffer[4096];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    const std::optional<std::string> resumed = manager.receive(kChildTimeout);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(*resumed, "WATCHDOG=1");
    const std::optional<int> status = pacer.signalUntilEnded(SIGINT, 500ms, 20s);
    ASSERT_TRUE(status.has_value()) << "pacer did not end on SIGINT";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << DescribeWaitStatus(*status);
    ExpectStoppingLast(manager);
}

} // namespace
