// SIGINT and the boot clock's sleep: the sleep ends when SIGINT comes,
// also when it came just before the sleep began, and otherwise at its
// deadline and not before.
#include "clock.h"
#include "stop_flag.h"
#include "stop_signal.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

constexpr long long kFarMs = 60'000;

// SIGINT's handler on a flag, and the boot clock watching its pipe, for
// the life of the object.
struct InterruptibleClock {
    InterruptibleClock()
    {
        EXPECT_TRUE(signal.Install(&stop));
        EXPECT_TRUE(boot.Open(signal.wake_fd()));
        clock = boot.seam();
    }

    bool stop = false;
    StopSignal signal;
    BootClock boot;
    PacerClock clock{};
};

// Milliseconds the sleep until deadline_ms took, on the boot clock.
long long SleepFor(PacerClock clock, long long deadline_ms)
{
    const long long begin = clock.now_ms(clock.context);
    clock.sleep_until_ms(clock.context, deadline_ms);
    return clock.now_ms(clock.context) - begin;
}

TEST(StopSignal, SigintEndsASleepOfTheBootClockAndSetsTheFlag)
{
    const struct {
        const char* when;
        bool beforeTheSleep;
    } cases[] = {
        {"while the scheduler sleeps", false},
        // Between the scheduler's look at the flag and its sleep: a wait
        // on the clock alone would sleep to the deadline.
        {"just before the sleep", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        InterruptibleClock interruptible;
        const PacerClock clock = interruptible.clock;

        std::thread interrupter;
        if (c.beforeTheSleep)
            ASSERT_EQ(raise(SIGINT), 0);
        else
            interrupter = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                kill(getpid(), SIGINT);
            });
        const long long slept = SleepFor(clock, clock.now_ms(clock.context) + kFarMs);
        if (interrupter.joinable())
            interrupter.join();
        EXPECT_LT(slept, kFarMs / 2);
        EXPECT_TRUE(StopRequested(&interruptible.stop));
    }
    // Each StopSignal put back the disposition it found.
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(StopSignal, WithoutASignalTheSleepLastsToItsDeadline)
{
    InterruptibleClock interruptible;
    const PacerClock clock = interruptible.clock;
    const long long deadline = clock.now_ms(clock.context) + 200;
    clock.sleep_until_ms(clock.context, deadline);
    EXPECT_GE(clock.now_ms(clock.context), deadline);
    EXPECT_FALSE(StopRequested(&interruptible.stop));
    // A deadline already past does not wait.
    EXPECT_LT(SleepFor(clock, deadline), kFarMs / 2);
}

} // namespace
