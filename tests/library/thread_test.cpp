#include "thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Records what the base class calls, and on which argument.
class Probe : public Thread {
public:
    void BeforeStop() override { ++before_stop_calls; }
    void SetupThread() override { ++setups; }
    void ExecuteThread(void* arg) override
    {
        std::this_thread::sleep_for(body_time);
        seen.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
        ++finished;
        done = true;
    }

    std::chrono::milliseconds body_time{0};
    int before_stop_calls = 0;
    std::atomic<int> setups{0};
    std::vector<int> seen; // written by the body, read after a join
    std::atomic<int> finished{0};
    std::atomic<bool> done{false};
};

void* Arg(intptr_t n)
{
    return reinterpret_cast<void*>(n);
}

TEST(Thread, StopOnANewObjectReturnsAtOnceWithoutBeforeStop)
{
    Probe t;
    EXPECT_EQ(t.threadID(), 0u);
    t.Stop();
    EXPECT_EQ(t.before_stop_calls, 0);
}

TEST(Thread, SecondStartWaitsForTheFirstBodyAndRunsWithTheNewArgument)
{
    Probe t;
    t.body_time = std::chrono::milliseconds(200);
    ASSERT_EQ(t.Start(Arg(1)), 0);
    EXPECT_NE(t.threadID(), 0u);
    ASSERT_EQ(t.Start(Arg(2)), 0);
    // The first body has returned before the second Start returned.
    EXPECT_GE(t.finished, 1);
    t.Stop();
    EXPECT_EQ(t.seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(t.setups, 2);
    EXPECT_EQ(t.Arguments(), Arg(2));
    // One BeforeStop for the Start that found a thread, one for the Stop.
    EXPECT_EQ(t.before_stop_calls, 2);
    EXPECT_EQ(t.threadID(), 0u);
}

TEST(Thread, StopAfterTheBodyReturnedJoinsAndTheObjectCanStartAgain)
{
    Probe t;
    ASSERT_EQ(t.Start(Arg(7)), 0);
    while (!t.done)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t.Stop();
    EXPECT_EQ(t.before_stop_calls, 1);
    t.Stop();
    EXPECT_EQ(t.before_stop_calls, 1);
    ASSERT_EQ(t.Start(Arg(8)), 0);
    t.Stop();
    EXPECT_EQ(t.seen, (std::vector<int>{7, 8}));
}

// The body only touches its argument: by the time the base destructor
// joins, the subclass part of the object is already gone.
struct SlowRun {
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
};

class Slow : public Thread {
public:
    void ExecuteThread(void* arg) override
    {
        SlowRun* run = static_cast<SlowRun*>(arg);
        run->started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        run->returned = true;
    }
};

TEST(Thread, DestructionWaitsForARunningBody)
{
    SlowRun run;
    {
        Slow t;
        ASSERT_EQ(t.Start(&run), 0);
        while (!run.started)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(run.returned);
}

TEST(Thread, EntryPointRunsSetupThenBodyWithTheStoredArgument)
{
    Probe t;
    t.Arguments(Arg(42));
    EXPECT_EQ(Thread::EntryPoint(&t), &t);
    EXPECT_EQ(t.setups, 1);
    EXPECT_EQ(t.seen, std::vector<int>{42});
}

} // namespace
