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

// The scheduler's clock is the library's: seconds since boot from sysinfo.
long long uptime()
{
    return getUptime();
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

long long PeriodOf(const _command& rec)
{
    return static_cast<long long>(strtol(rec.cas.c_str(), nullptr, 10));
}

void StartRun(_command& rec)
{
    // Set here, before the runner exists, so that the watchdog check of the
    // same step compares against -1 and the record never looks idle while
    // its runner is being created.
    rec.thread_alieve = true;
    rec.file_inc_time_old = -1;
    if (rec.th->Start(&rec) != 0)
        rec.thread_alieve = false;
}

void StartupPass(_command* table, int count, bool* stop, FILE* out)
{
    for (int p = 0; p < count; ++p) {
        _command& rec = table[p];
        rec.index = p + 1;
        rec.th = std::make_unique<MyThread>();
        rec.th->NastavUkonceni(stop);
        rec.th->out = out;
        // The due time is set before the start so that the runner's trace
        // line always shows the time of the following run.
        rec.next_run = PeriodOf(rec) + uptime();
        StartRun(rec);
        MySleep(0, 100000000);
    }
}

void SweepStep(_command& rec, FILE* out)
{
    const long long due = rec.next_run;
    if (uptime() < due)
        return;

    // Set before a start so that the runner's trace line shows the time of
    // the following run.
    rec.next_run = PeriodOf(rec) + uptime();
    if (!rec.thread_alieve) {
        rec.th->Stop();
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

void Sweep(_command* table, int count, bool* stop, FILE* out)
{
    int position = 0;
    while (!StopRequested(stop)) {
        if (count > 0)
            SweepStep(table[position], out);
        if (position < count - 1) {
            ++position;
        } else {
            position = 0;
            MySleep(1, 0);
            sekundy = static_cast<int32_t>(uptime());
        }
    }
}

void Shutdown(_command* table, int count, FILE* out)
{
    fprintf(out, "Uvolnuji Prostredky\n");
    fflush(out);
    for (int p = 0; p < count; ++p) {
        _command& rec = table[p];
        if (rec.th == nullptr)
            continue;
        if (!rec.thread_alieve)
            rec.th->Stop();
        // Destroying a runner waits for a command that is still running.
        rec.th.reset();
    }
}
