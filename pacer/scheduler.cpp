#include "pacer.h"
#include "generalfce.h"
#include "stop_flag.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

_command prikazy[MAX_PRIKAZU];
int pocet_prikazu = 0;
bool konec = false;
std::atomic<int32_t> sekundy{0};
char log_str[1000];

long long uptime()
{
    const PacerClock& clock = BootClock();
    return clock.now_ms(clock.context) / 1000;
}

void handlersigint(int)
{
    RequestStop(&konec);
}

void handlerepipe(int) {}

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
    // Set here, before the runner is handed the run, so that the watchdog
    // check of the same step compares against -1 and the record never looks
    // idle while the run is on its way.
    rec.thread_alieve = true;
    rec.file_inc_time_old = -1;
    if (rec.th->RunOnce(&rec) != 0)
        rec.thread_alieve = false;
}

long long StartupPass(_command* table, int count, bool* stop, FILE* out, const PacerClock& clock)
{
    const long long begin = clock.now_ms(clock.context);
    for (int p = 0; p < count; ++p) {
        _command& rec = table[p];
        rec.index = p + 1;
        rec.th = std::make_unique<MyThread>();
        rec.th->NastavUkonceni(stop);
        rec.th->out = out;
        const long long scheduled = begin + p * kStartupSpacingMs;
        // SIGINT during the pass: what has not started yet does not start.
        if (!SleepUntil(clock, scheduled, stop))
            break;
        // The due time is set before the start so that the runner's trace
        // line always shows the time of the following run.
        SetNextDue(rec, scheduled);
        StartRun(rec);
        // The start-up trace comes in table order, however slowly a new
        // runner thread gets going.
        rec.th->WaitUntilTraced(std::chrono::seconds(1));
    }
    const long long end = begin + count * kStartupSpacingMs;
    SleepUntil(clock, end, stop);
    // On whole seconds of the clock from here on, where a command of
    // period 0 is due, as every line of pacer counts time.
    return (end + kSweepMs - 1) / kSweepMs * kSweepMs;
}

void SweepStep(_command& rec, long long tick_ms, FILE* out)
{
    if (tick_ms < rec.next_due_ms)
        return;
    const long long due = rec.next_due_ms / 1000;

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
        snprintf(log_str, 999, "%lld (%s) (STARTING) - %s\n", due, when, rec.text.c_str());
        if (rec.log == 1)
            loguj_user(log_str, static_cast<int>(static_cast<uint32_t>(due)));
    } else {
        snprintf(log_str, 999, "%lld (RUNNING) - %s\n", due, rec.text.c_str());
    }
    loguj(log_str);

    if (rec.file_inc != "-1")
        WatchdogCheck(rec, out);
}

void Sweep(_command* table, int count, bool* stop, FILE* out, const PacerClock& clock, long long first_tick_ms,
           ServiceWatchdog* watchdog)
{
    long long tick = first_tick_ms;
    while (SleepUntil(clock, tick, stop)) {
        const long long now = clock.now_ms(clock.context);
        // The latest tick that has come: this one after a normal sleep,
        // after a jump of the clock the one just passed.
        if (now - tick >= kSweepMs)
            tick += (now - tick) / kSweepMs * kSweepMs;
        sekundy = static_cast<int32_t>(now / 1000);
        for (int p = 0; p < count && !StopRequested(stop); ++p)
            SweepStep(table[p], tick, out);
        if (watchdog != nullptr)
            NotifyAlive(*watchdog);
        tick += kSweepMs;
    }
}

void Shutdown(_command* table, int count, FILE* out)
{
    // A run handed over just before the stop prints its line first.
    for (int p = 0; p < count; ++p)
        if (table[p].th)
            table[p].th->WaitUntilTraced(std::chrono::seconds(5));
    fprintf(out, "Uvolnuji Prostredky\n");
    fflush(out);
    for (int p = 0; p < count; ++p) {
        _command& rec = table[p];
        // Destroying a runner waits for a command that is still running.
        rec.th.reset();
    }
}
