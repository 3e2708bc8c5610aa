// The start-up pass and the sweep on a clock the test moves: due times on
// the boot clock in milliseconds, a period after the scheduled time of the
// step that handled a record, sweeps on a one-second grid, and a jump of
// the clock handled once.
#include "memory_stream.h"
#include "pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long long kBoot = 5'000'000;  // where the test clock starts, ms
constexpr long long kHour = 3'600'000;

// A clock that moves only when the scheduler sleeps. Each sleep first waits
// (in real time) until every command has ended, so that each due step is a
// start and the trace shows it, then notes every record's next due time,
// then moves the clock to the deadline, plus lateMs (a slow machine) or,
// once, plus an hour (a suspend).
struct TestClock {
    _command* table = nullptr;
    int count = 0;
    bool* stop = nullptr;
    long long now = kBoot;
    long long lateMs = 0;
    int jumpAtSweep = -1;  // the sweep after which the clock jumps an hour
    int sweepsToRun = 0;
    int sweeps = 0;        // sleeps of the sweep, counted from the first
    bool sweeping = false;
    std::vector<long long> deadlines;
    // next_due_ms of each record at each sweep's sleep.
    std::vector<std::vector<long long>> dueAtSweep;

    PacerClock seam() { return PacerClock{Now, SleepUntil, this}; }

    static long long Now(void* context) { return static_cast<TestClock*>(context)->now; }

    static void SleepUntil(void* context, long long deadline)
    {
        TestClock& clock = *static_cast<TestClock*>(context);
        clock.waitForIdleCommands();
        clock.deadlines.push_back(deadline);
        if (clock.sweeping) {
            std::vector<long long> due;
            for (int p = 0; p < clock.count; ++p)
                due.push_back(clock.table[p].next_due_ms);
            clock.dueAtSweep.push_back(due);
        }
        clock.now = std::max(clock.now, deadline) + (clock.sweeping ? clock.lateMs : 0);
        if (clock.sweeping && clock.sweeps++ == clock.jumpAtSweep)
            clock.now += kHour;
        if (clock.sweeping && clock.sweeps >= clock.sweepsToRun)
            *clock.stop = true;
    }

    void waitForIdleCommands() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int p = 0; p < count; ++p)
            while (table[p].thread_alieve && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

struct SweepRun {
    std::vector<long long> deadlines;
    std::vector<std::vector<long long>> dueAtSweep;
    std::map<int, int> startsOfCommand;  // by index, from the trace lines
    std::vector<std::string> trace;
};

// Runs the start-up pass and sweeps of commands with the given periods
// ("true" each) on the test clock.
SweepRun RunOnTestClock(const std::vector<std::string>& periods, int sweeps, long long lateMs = 0, int jumpAtSweep = -1)
{
    const int count = static_cast<int>(periods.size());
    TestClock clock;
    MemoryStream out;
    const auto scheduler = std::make_unique<Scheduler>(out.stream(), clock.seam());
    _command* const table = scheduler->prikazy;
    scheduler->pocet_prikazu = count;
    for (int p = 0; p < count; ++p) {
        table[p].cas = periods[p];
        table[p].text = "true";
        table[p].file_inc = "-1";
    }
    clock.table = table;
    clock.count = count;
    clock.stop = &scheduler->konec;
    clock.lateMs = lateMs;
    clock.jumpAtSweep = jumpAtSweep;
    clock.sweepsToRun = sweeps;

    const long long first = StartupPass(*scheduler);
    EXPECT_EQ(first, (kBoot + 100 * count + 999) / 1000 * 1000) << "the sweeps begin on the whole second after the pass";
    clock.sweeping = true;
    Sweep(*scheduler, first);
    clock.waitForIdleCommands();
    Shutdown(*scheduler);

    SweepRun run;
    run.deadlines = clock.deadlines;
    run.dueAtSweep = clock.dueAtSweep;
    std::string text = out.text();
    for (std::string::size_type at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        run.trace.push_back(line);
        int index = 0;
        if (sscanf(line.c_str(), "Thread_%d ", &index) == 1)
            run.startsOfCommand[index]++;
    }
    return run;
}

TEST(Scheduler, StartUpPassStartsEveryCommandAtItsOwnHundredMilliseconds)
{
    const SweepRun run = RunOnTestClock({"5", "5", "5"}, 1);
    // Starts 100 ms apart (the first at once), then the end of the pass;
    // the sweeps start on the next whole second.
    const std::vector<long long> expected = {kBoot + 100, kBoot + 200, kBoot + 300, kBoot + 1000};
    EXPECT_EQ(run.deadlines, expected);
    ASSERT_EQ(run.dueAtSweep.size(), 1u);
    EXPECT_EQ(run.dueAtSweep[0], (std::vector<long long>{kBoot + 5000, kBoot + 5100, kBoot + 5200}));
}

// The due time the start-up pass gives record p.
long long StartupDue(size_t p, long long periodMs)
{
    return kBoot + 100 * static_cast<long long>(p) + periodMs;
}

// The scheduled times at which the sweeps handled each record: a record's
// due time moves to a period after the tick that handled it.
std::vector<std::vector<long long>> HandledTicks(const SweepRun& run, const std::vector<long long>& periodsMs)
{
    std::vector<std::vector<long long>> handled(periodsMs.size());
    for (size_t p = 0; p < periodsMs.size(); ++p) {
        long long previous = StartupDue(p, periodsMs[p]);
        for (const std::vector<long long>& due : run.dueAtSweep) {
            if (due[p] != previous)
                handled[p].push_back(due[p] - periodsMs[p]);
            previous = due[p];
        }
    }
    return handled;
}

TEST(Scheduler, DueTimesFollowThePeriodExactlyAndALateSweepShiftsNone)
{
    const std::vector<std::string> periods = {"1", "2", "3", "0", "-4", "abc", "7"};
    const std::vector<long long> periodsMs = {1000, 2000, 3000, 0, 0, 0, 7000};
    const int sweeps = 40;
    const SweepRun onTime = RunOnTestClock(periods, sweeps);
    // Every sweep wakes 900 ms late: the steps run late, the grid stays.
    const SweepRun late = RunOnTestClock(periods, sweeps, 900);

    const long long firstTick = kBoot + 1000;
    for (long long s = 0; s < sweeps; ++s) {
        EXPECT_EQ(onTime.deadlines.at(periods.size() + s), firstTick + s * 1000) << "sweep " << s;
        EXPECT_EQ(late.deadlines.at(periods.size() + s), firstTick + s * 1000) << "late sweep " << s;
    }
    EXPECT_EQ(late.dueAtSweep, onTime.dueAtSweep);

    const auto handled = HandledTicks(onTime, periodsMs);
    for (size_t p = 0; p < periods.size(); ++p) {
        SCOPED_TRACE("period " + periods[p]);
        const long long step = periodsMs[p] > 0 ? periodsMs[p] : 1000;
        ASSERT_GE(handled[p].size(), 4u);
        for (size_t k = 1; k < handled[p].size(); ++k)
            EXPECT_EQ(handled[p][k] - handled[p][k - 1], step) << "handling " << k;
        // The first handling in a sweep comes at the first tick at or
        // after the start-up due time, never before it.
        const long long startupDue = StartupDue(p, periodsMs[p]);
        EXPECT_GE(handled[p][0], startupDue);
        EXPECT_LT(handled[p][0] - startupDue, 1000);
        EXPECT_EQ((handled[p][0] - firstTick) % 1000, 0) << "on the sweep's grid";
    }
    // Every handling above was a start (the commands had all ended).
    for (int index = 1; index <= static_cast<int>(periods.size()); ++index)
        EXPECT_EQ(onTime.startsOfCommand.at(index), static_cast<int>(handled[index - 1].size()) + 1)
            << "command " << index << ": the start-up start and one per handling";
}

TEST(Scheduler, AJumpOfAnHourStartsEachDueCommandOnce)
{
    const std::vector<std::string> periods = {"0", "1", "2", "5"};
    const int jumpAfter = 5;
    const SweepRun run = RunOnTestClock(periods, jumpAfter + 3, 0, jumpAfter);

    const long long firstTick = kBoot + 1000;
    const size_t sweepDeadlines = periods.size();  // the start-up pass's own sleeps come first
    // The sleep after the jump asks for the tick a second after the latest
    // one that had passed, not for the next of the hour's 3600 ticks.
    const long long jumpedTick = firstTick + jumpAfter * 1000 + kHour;
    EXPECT_EQ(run.deadlines.at(sweepDeadlines + jumpAfter + 1), jumpedTick + 1000);
    EXPECT_EQ(run.deadlines.size(), sweepDeadlines + jumpAfter + 3);

    // In the one sweep after the jump, every command was due and started
    // once, its next due time a period after that sweep.
    const std::vector<long long>& before = run.dueAtSweep[jumpAfter];
    const std::vector<long long>& after = run.dueAtSweep[jumpAfter + 1];
    const std::vector<long long> periodsMs = {0, 1000, 2000, 5000};
    for (size_t p = 0; p < periods.size(); ++p) {
        EXPECT_LT(before[p], jumpedTick) << "period " << periods[p];
        EXPECT_EQ(after[p], jumpedTick + periodsMs[p]) << "period " << periods[p];
    }
    // Each handling was a start (the start-up one too), and the jump sweep
    // handled each command exactly once.
    const auto handled = HandledTicks(run, periodsMs);
    for (size_t p = 0; p < periods.size(); ++p) {
        EXPECT_EQ(run.startsOfCommand.at(static_cast<int>(p) + 1), static_cast<int>(handled[p].size()) + 1);
        EXPECT_EQ(std::count(handled[p].begin(), handled[p].end(), jumpedTick), 1) << "period " << periods[p];
    }
}

// The same text gives the same period on the board (32-bit long) and on a
// 64-bit build: above the maximum, however far, it is the maximum.
TEST(Scheduler, APeriodAboveTheMaximumIsReadAsTheMaximum)
{
    const struct {
        const char* text;
        long long period;
        bool above;
    } cases[] = {
        {"315360000", kMaxPeriodSeconds, false},
        {"315359999", kMaxPeriodSeconds - 1, false},
        {"315360001", kMaxPeriodSeconds, true},
        {"2147483648", kMaxPeriodSeconds, true},           // beyond a 32-bit long
        {"9223372036854776", kMaxPeriodSeconds, true},     // its milliseconds beyond 64 bits
        {"9223372036854775807", kMaxPeriodSeconds, true},
        {"99999999999999999999999", kMaxPeriodSeconds, true}, // beyond 64 bits itself
        {"400000000s", kMaxPeriodSeconds, true},
        {"5s", 5, false},
        {"five", 0, false},
        {"-7", -7, false},
        {"-99999999999999999999999", LLONG_MIN, false},    // due at every sweep, as any period below 1
    };
    for (const auto& c : cases) {
        bool above = !c.above;
        EXPECT_EQ(PeriodSeconds(c.text, &above), c.period) << c.text;
        EXPECT_EQ(above, c.above) << c.text;
    }
}

TEST(Scheduler, APeriodAtOrAboveTheMaximumIsDueAPeriodOfTheMaximumLater)
{
    const long long maxMs = kMaxPeriodSeconds * 1000;
    const std::vector<std::string> periods = {"315360000", "9223372036854775807", "9223372036854776",
                                              "99999999999999999999"};
    const SweepRun run = RunOnTestClock(periods, 5);
    ASSERT_EQ(run.dueAtSweep.size(), 5u);
    for (const std::vector<long long>& due : run.dueAtSweep)
        for (size_t p = 0; p < periods.size(); ++p)
            EXPECT_EQ(due[p], StartupDue(p, maxMs)) << "period " << periods[p];
    for (int index = 1; index <= static_cast<int>(periods.size()); ++index)
        EXPECT_EQ(run.startsOfCommand.at(index), 1) << "command " << index << " started again";

    // A step on a boot clock a century along still lands a period later.
    const long long century = 100LL * 365 * 24 * kHour;
    MemoryStream out;
    TestClock clock;
    const auto scheduler = std::make_unique<Scheduler>(out.stream(), clock.seam());
    _command& rec = scheduler->prikazy[0];
    rec.cas = "9223372036854775807";
    rec.file_inc = "-1";
    rec.thread_alieve = true;  // noted as running, not started
    SweepStep(*scheduler, rec, century);
    EXPECT_EQ(rec.next_due_ms, century + maxMs);
    EXPECT_EQ(rec.next_run.load(), (century + maxMs) / 1000);
}

} // namespace
