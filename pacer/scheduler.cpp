#include "pacer.h"
#include "generalfce.h"
#include "stop_flag.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// The log lines of the sweep have no destination in this installation; the
// hooks are where one would be attached.
bool loguj(char* data)
{
    (void)data;
    return true;
}

bool loguj_user(char* data, int time)
{
    (void)data;
    (void)time;
    return true;
}

long long PeriodSeconds(const std::string& text, bool* above)
{
    // long long, not long: 64 bits on the board too, so that a table reads
    // the same there. A number beyond even that comes back as LLONG_MAX and
    // is clamped with the rest.
    const long long period = strtoll(text.c_str(), nullptr, 10);
    if (above != nullptr)
        *above = period > kMaxPeriodSeconds;
    return period > kMaxPeriodSeconds ? kMaxPeriodSeconds : period;
}

long long PeriodOf(const _command& rec)
{
    return PeriodSeconds(rec.cas);
}

namespace {

constexpr long long kStartupSpacingMs = 100;

// The next due time, a period after the scheduled time of the step that
// handled the record: so starts and checks keep to the period exactly,
// however late a step ran. A period of 0 or less is due at every sweep;
// PeriodOf's maximum keeps the sum far from overflowing.
void SetNextDue(_command& rec, long long scheduled_ms)
{
    const long long period = PeriodOf(rec);
    rec.next_due_ms = scheduled_ms + (period > 0 ? period * 1000 : 0);
    rec.next_run = rec.next_due_ms / 1000;
}

// Sleeps until deadline_ms; false when the stop flag ended the wait.
bool SleepUntil(const PacerClock& clock, long long deadline_ms, bool* stop)
{
    // Any other signal (SIGPIPE) cuts the sleep short too: sleep again.
    while (!StopRequested(stop) && clock.now_ms(clock.context) < deadline_ms)
        clock.sleep_until_ms(clock.context, deadline_ms);
    return !StopRequested(stop);
}

} // namespace

void StartRun(_command& rec)
{
    // Before the hand-over, so that the watchdog check of the same step
    // compares against -1, never against a counter of the previous run.
    rec.file_inc_time_old = -1;
    (void)rec.th->RunOnce(&rec);
}

long long StartupPass(Scheduler& scheduler)
{
    const PacerClock& clock = scheduler.clock;
    const long long begin = clock.now_ms(clock.context);
    for (int p = 0; p < scheduler.pocet_prikazu; ++p) {
        _command& rec = scheduler.prikazy[p];
        rec.index = p + 1;
        rec.th = std::make_unique<MyThread>(scheduler.out, scheduler.sekundy,
                                            scheduler.environment.empty() ? nullptr : scheduler.environment.data());
        const long long scheduled = begin + p * kStartupSpacingMs;
        // SIGINT during the pass: what has not started yet does not start.
        if (!SleepUntil(clock, scheduled, &scheduler.konec))
            break;
        // The due time is set before the start so that the runner's trace
        // line always shows the time of the following run.
        SetNextDue(rec, scheduled);
        StartRun(rec);
        // The start-up trace comes in table order, however slowly a new
        // runner thread gets going.
        rec.th->WaitUntilTraced(std::chrono::seconds(1));
    }
    const long long end = begin + scheduler.pocet_prikazu * kStartupSpacingMs;
    SleepUntil(clock, end, &scheduler.konec);
    // On whole seconds of the clock from here on, where a command of
    // period 0 is due, as every line of pacer counts time.
    return (end + kSweepMs - 1) / kSweepMs * kSweepMs;
}

void SweepStep(Scheduler& scheduler, _command& rec, long long tick_ms)
{
    if (tick_ms < rec.next_due_ms)
        return;
    const long long due = rec.next_due_ms / 1000;
    char* const log_str = scheduler.log_str;
    const size_t log_size = sizeof scheduler.log_str - 1;

    // Set before a start so that the runner's trace line shows the time of
    // the following run.
    SetNextDue(rec, tick_ms);
    if (!rec.thread_alieve) {
        StartRun(rec);
        char when[64];
        const time_t as_time = static_cast<time_t>(static_cast<int32_t>(due));
        if (ctime_r(&as_time, when) == nullptr)
            when[0] = '\0';
        when[strcspn(when, "\n")] = '\0';
        snprintf(log_str, log_size, "%lld (%s) (STARTING) - %s\n", due, when, rec.text.c_str());
        if (rec.log == 1)
            loguj_user(log_str, static_cast<int>(static_cast<uint32_t>(due)));
    } else {
        snprintf(log_str, log_size, "%lld (RUNNING) - %s\n", due, rec.text.c_str());
    }
    loguj(log_str);

    if (rec.file_inc != "-1")
        WatchdogCheck(rec, scheduler.out);
}

void Sweep(Scheduler& scheduler, long long first_tick_ms, ServiceWatchdog* watchdog)
{
    const PacerClock& clock = scheduler.clock;
    bool* const stop = &scheduler.konec;
    long long tick = first_tick_ms;
    while (SleepUntil(clock, tick, stop)) {
        const long long now = clock.now_ms(clock.context);
        // The latest tick that has come: this one after a normal sleep,
        // after a jump of the clock the one just passed.
        if (now - tick >= kSweepMs)
            tick += (now - tick) / kSweepMs * kSweepMs;
        scheduler.sekundy = static_cast<int32_t>(now / 1000);
        for (int p = 0; p < scheduler.pocet_prikazu && !StopRequested(stop); ++p)
            SweepStep(scheduler, scheduler.prikazy[p], tick);
        if (watchdog != nullptr)
            NotifyAlive(*watchdog);
        tick += kSweepMs;
    }
}

void Shutdown(Scheduler& scheduler)
{
    // A run handed over just before the stop prints its line first.
    for (int p = 0; p < scheduler.pocet_prikazu; ++p)
        if (scheduler.prikazy[p].th)
            scheduler.prikazy[p].th->WaitUntilTraced(std::chrono::seconds(5));
    fprintf(scheduler.out, "Uvolnuji Prostredky\n");
    fflush(scheduler.out);
    // Destroying a runner waits for a command that is still running.
    for (int p = 0; p < scheduler.pocet_prikazu; ++p)
        scheduler.prikazy[p].th.reset();
}
