/*
 * Runs single commands through StartRun, with no scheduler around them, and polls the record's
 * thread_alieve flag to learn when each has ended.
 */
#include "memory_stream.h"
#include "child_process.h"
#include "pacer.h"

#include <gtest/gtest.h>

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

TEST(Runner, RunsTheCommandThroughTheShellAndDropsTheAliveFlagWhenItReturns)
{
    TempDir dir;
    static _command rec;
    rec.index = 3;
    rec.next_run = 1234;
    // The sleep holds the command open for 0.3 s, which leaves the check right after StartRun time
    // to find the flag still up.
    rec.text = "echo ran > " + dir.file("out") + "; sleep 0.3";
    rec.th = std::make_unique<MyThread>();
    MemoryStream trace;
    rec.th->out = trace.stream();

    StartRun(rec);
    EXPECT_TRUE(rec.thread_alieve);
    ASSERT_TRUE(WaitUntilIdle(rec, std::chrono::seconds(10)));
    EXPECT_EQ(ReadWholeFile(dir.file("out")), "ran\n");
    EXPECT_EQ(trace.text(), "Thread_3 (next_run: 1234) : " + std::to_string(sekundy.load()) + " \"" + rec.text +
                                "\" \n");

    // A finished run can be started again on the same object.
    rec.text = "echo again > " + dir.file("out");
    StartRun(rec);
    ASSERT_TRUE(WaitUntilIdle(rec, std::chrono::seconds(10)));
    // The static record outlives trace, so its runner must go while the stream it was given still
    // exists.
    rec.th.reset();
    EXPECT_EQ(ReadWholeFile(dir.file("out")), "again\n");
}

TEST(Runner, MissingProgramEndsTheRunAtOnce)
{
    static _command rec;
    rec.index = 1;
    // The shell itself starts, finds no such program and ends; the redirection hides its
    // complaint.
    rec.text = "/nonexistent/program/for/pacer 2>/dev/null";
    rec.th = std::make_unique<MyThread>();
    MemoryStream trace;
    rec.th->out = trace.stream();
    StartRun(rec);
    EXPECT_TRUE(WaitUntilIdle(rec, std::chrono::seconds(10)));
    rec.th.reset();
}

} // namespace
