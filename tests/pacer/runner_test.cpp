#include "memory_stream.h"
#include "child_process.h"
#include "pacer.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// Looks every 10 ms; false means the flag was still up once the timeout had passed.
bool WaitUntilIdle(const _command& rec, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (rec.thread_alieve) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A record with its runner, whose trace goes to a stream of its own; the
// runner goes first, waiting for a run still on.
struct RunnerFixture {
    explicit RunnerFixture(const std::string& command, int32_t shownSecond = 0) : second(shownSecond)
    {
        rec.index = 1;
        rec.text = command;
        rec.th = std::make_unique<MyThread>(trace.stream(), second);
    }
    ~RunnerFixture() { rec.th.reset(); }

    MemoryStream trace;
    const std::atomic<int32_t> second;
    _command rec;
};

TEST(Runner, RunsTheCommandThroughTheShellAndDropsTheAliveFlagWhenItReturns)
{
    TempDir dir;
    RunnerFixture runner("echo ran > " + dir.file("out") + "; sleep 0.3", 4321);
    _command& rec = runner.rec;
    rec.index = 3;
    rec.next_run = 1234;

    StartRun(rec);
    EXPECT_TRUE(rec.thread_alieve);
    ASSERT_TRUE(WaitUntilIdle(rec, std::chrono::seconds(10)));
    EXPECT_EQ(ReadWholeFile(dir.file("out")), "ran\n");
    EXPECT_EQ(runner.trace.text(), "Thread_3 (next_run: 1234) : 4321 \"" + rec.text + "\" \n");

    // A finished run can be started again on the same object.
    rec.text = "echo again > " + dir.file("out");
    StartRun(rec);
    ASSERT_TRUE(WaitUntilIdle(rec, std::chrono::seconds(10)));
    rec.th.reset();
    EXPECT_EQ(ReadWholeFile(dir.file("out")), "again\n");
}

TEST(Runner, MissingProgramEndsTheRunAtOnce)
{
    RunnerFixture runner("/nonexistent/program/for/pacer 2>/dev/null");
    StartRun(runner.rec);
    EXPECT_TRUE(WaitUntilIdle(runner.rec, std::chrono::seconds(10)));
}

TEST(Runner, ARunIsRefusedWhileOneIsOnAndTheRecordStaysRunning)
{
    RunnerFixture runner("sleep 0.3");
    _command& rec = runner.rec;
    StartRun(rec);
    EXPECT_EQ(rec.th->RunOnce(&rec), EBUSY);
    EXPECT_TRUE(rec.thread_alieve);
    ASSERT_TRUE(WaitUntilIdle(rec, std::chrono::seconds(10)));
    rec.th.reset();
    const std::string lines = runner.trace.text();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << "one run, one trace line: " << lines;
}

// The shutdown destroys a runner right after a sweep may have handed it a
// run: the run reaches its command, and the destruction waits for it.
TEST(Runner, ARunHandedOverJustBeforeTheRunnerIsDestroyedStillRuns)
{
    TempDir dir;
    RunnerFixture runner("sleep 0.2; echo ran > " + dir.file("out"));
    StartRun(runner.rec);
    runner.rec.th.reset();
    EXPECT_FALSE(runner.rec.thread_alieve);
    EXPECT_EQ(ReadWholeFile(dir.file("out")), "ran\n");
}

// The runners' threads get the small stack; the library's Thread itself
// asks for nothing, so the limit is the process's default. A sanitizer's
// thread state may ask for more, never for glibc's 8 MiB.
TEST(Runner, ThreadsStartedAfterTheLimitGetTheRunnersStack)
{
    class StackProbe final : public Thread {
    public:
        ~StackProbe() { Stop(); }
        void ExecuteThread(void*) override
        {
            pthread_attr_t attributes;
            if (pthread_getattr_np(pthread_self(), &attributes) != 0)
                return;
            pthread_attr_getstacksize(&attributes, &stack);
            pthread_attr_destroy(&attributes);
        }
        size_t stack = 0;
    };
    const size_t limit = LimitRunnerResources();
    ASSERT_GE(limit, kRunnerStackBytes);
    EXPECT_LT(limit, size_t{8} << 20);
    StackProbe probe;
    ASSERT_EQ(probe.Start(nullptr), 0);
    probe.Stop();
    EXPECT_EQ(probe.stack, limit);
}

} // namespace
