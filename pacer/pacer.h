// The periodic command scheduler: its command records, the runner thread
// and the pieces of the start-up pass, the sweep, the watchdog and the
// shutdown. Czech names: prikazy = commands, cas = time (the period),
// konec = end, sekundy = seconds, vlakno = thread, loguj = log.
#ifndef PACER_H
#define PACER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "clock.h"
#include "service_notify.h"
#include "thread.h"

class MyThread;

// One active line of the command table. Shared between the main thread and
// the command's runner: thread_alieve is written by both, next_run is
// written by the main thread and read by the runner, hence the atomics.
struct _command {
    int index = 0;                 // 1-based position among the active commands
    long line = 0;                 // the table's line it was read from, from 1
    std::string cas;               // period in seconds, as written in the table
    std::string text;              // command line for the shell
    std::string file_inc;          // increment file path, "-1" for none
    long long file_inc_time = 0;   // counter read at the latest watchdog check
    long long file_inc_time_old = 0; // counter of the last check that found it alive; -1 after a start
    long file_pid = 0;             // process id read from the increment file
    std::unique_ptr<MyThread> th;  // runner, made by the start-up pass
    std::atomic<bool> thread_alieve{false}; // true while the command runs
    std::atomic<long long> next_run{0};     // uptime second at which it is next due, as shown
    long long next_due_ms = 0;     // boot-clock millisecond at which it is next due
    int log = 0;                   // 1: each start also goes to the user log hook
    std::string log_text;          // the log flag as written, empty when left out
};

constexpr int MAX_PRIKAZU = 100;
constexpr const char* DEFAULT_TABLE = "/etc/pacer/pacertab";

// The sweeps come this far apart, in milliseconds of the boot clock.
constexpr long long kSweepMs = 1000;

// The longest period, in seconds: ten years of 365 days. Far beyond any
// real use, it is read the same on the board, whose long has 32 bits, as
// on a 64-bit build, and a due time a period after any time of the boot
// clock stays far from the end of the millisecond count.
constexpr long long kMaxPeriodSeconds = 315360000;

extern _command prikazy[MAX_PRIKAZU];
extern int pocet_prikazu;
// Set by the SIGINT handler; a plain bool because it is handed out as bool*,
// and therefore only ever accessed through std::atomic_ref.
extern bool konec;
extern std::atomic<int32_t> sekundy;
extern char log_str[1000];

// When false, the runner would discard the commands' standard output.
constexpr bool vystup = true;

// A command's runner: one thread for the life of the record, which runs the
// command each time it is handed a run and waits in between. Creating a
// thread for every start cost most of the scheduler's own CPU.
class MyThread final : public Thread {
public:
    MyThread() = default;
    // Joins here, while the object is still a MyThread: a run handed over
    // just before shutdown must reach its command, not the empty base body.
    ~MyThread() { Stop(); }
    void NastavUkonceni(bool* _ukonci); // "set the end": hands over the stop flag
    // Hands the runner one run of the command of record; the first starts
    // the thread. Returns 0, or the error number of pthread_create.
    int RunOnce(_command* record);
    void ExecuteThread(void* arg) override;
    // Lets the thread end once a run in progress is over; Stop joins it.
    void BeforeStop() override;
    // Waits, at most limit, until a run handed over has printed its trace
    // line.
    void WaitUntilTraced(std::chrono::milliseconds limit);

    // The scheduler's stop flag. A running command is never interrupted by
    // it, so the runner does not consult it.
    bool* ukonci = nullptr;
    // Where the trace line of each run goes: the scheduler's own output,
    // which the commands' output shares.
    FILE* out = stdout;

private:
    std::mutex mutex_;
    std::condition_variable handed_;
    bool running_ = false;  // the thread exists
    bool pending_ = false;  // a run is waiting for it
    bool tracing_ = false;  // a run taken, its trace line not yet out
    std::condition_variable traced_;
    bool quit_ = false;
};

// One run of a command: trace line to out, the shell, then the alive flag
// drops.
void vlakno(_command* data, FILE* out);

// Reads the command table at path into table (capacity records), echoing
// every parsed line to out and reporting errors to err: a path that is not
// a regular file (refused unopened or unread), lines refused (a NUL byte,
// beyond capacity) or skipped (past the line reader's bound), periods above
// the maximum, and where a read stopped early. Returns the number of active
// commands.
int ReadCommandTable(const std::string& path, _command* table, int capacity, FILE* out, FILE* err);

// Whole seconds of the boot clock, as every line of pacer shows the time.
long long uptime();
void handlersigint(int);
// Does nothing, on purpose: see main.
void handlerepipe(int);
bool loguj(char* data);
bool loguj_user(char* data, int time);

// The period written as text, in seconds: the decimal number it starts with
// (text that is not a number counts as 0), at most kMaxPeriodSeconds. above,
// when given, tells whether the text asked for more than that.
long long PeriodSeconds(const std::string& text, bool* above = nullptr);
// The period of a record in seconds, as PeriodSeconds reads it.
long long PeriodOf(const _command& rec);

// Marks the record running and hands its runner a run.
void StartRun(_command& rec);
// Creates the runners, their trace going to out, and starts every command
// once, 100 ms apart on clock. Returns the time of the first sweep: the
// first whole second of the clock at or after the pass's end.
long long StartupPass(_command* table, int count, bool* stop, FILE* out, const PacerClock& clock);
// One sweep step on one record at the step's scheduled time tick_ms:
// when the record is due, restart it or note it as running, check its
// watchdog, and set its next due time a period after tick_ms.
void SweepStep(_command& rec, long long tick_ms, FILE* out);
// Sweeps the table once a second from first_tick_ms, each sweep at its
// absolute time, until *stop is set. A sweep that wakes a tick or more
// late (a suspend, a jump of the clock) takes the latest tick that has
// passed, so a due command runs once and not once per missed second.
// After each sweep it tells the service manager, when one watches through
// watchdog, that the scheduler is alive.
void Sweep(_command* table, int count, bool* stop, FILE* out, const PacerClock& clock, long long first_tick_ms,
           ServiceWatchdog* watchdog = nullptr);
// Joins and destroys the runners.
void Shutdown(_command* table, int count, FILE* out);

// Watchdog. ReadIncrementFile reports on out a file that is missing or is
// not a regular file; it never waits for a FIFO's writer.
int ReadIncrementFile(std::string file, _command* data, FILE* out);
void WatchdogCheck(_command& rec, FILE* out);
// True when pid's chain of parents leads to ancestor.
bool IsDescendantOf(long pid, long ancestor);
// SIGKILL to pid and to every process that descends from it in its session,
// all of them stopped first so that none can fork a child that escapes.
// Descendants in a session of their own (setsid) are left alone.
void KillWithDescendants(long pid);

#endif
