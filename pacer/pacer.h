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
#include <vector>

#include "clock.h"
#include "service_notify.h"
#include "thread.h"

class MyThread;

// One active line of the command table. Shared between the main thread and
// the command's runner: thread_alieve is written by the runner alone, under
// its mutex, and read by the sweep without it; next_run is written by the
// main thread and read by the runner; hence the atomics.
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
    std::atomic<bool> thread_alieve{false}; // true from the hand-over of a run until its command returns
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

// When false, the runner would discard the commands' standard output.
constexpr bool vystup = true;

// The scheduler's state for its whole life, owned by whoever runs it: the
// command table, where its trace goes, its clock and its stop flag. The
// runners read sekundy and write to out; everything else is the main
// thread's. Destroying it destroys the runners, which wait for their
// commands.
struct Scheduler {
    Scheduler(FILE* trace, const PacerClock& time) : out(trace), clock(time) {}
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    _command prikazy[MAX_PRIKAZU];  // the command table; the first pocet_prikazu are active
    int pocet_prikazu = 0;
    FILE* out;                      // the trace, which the commands' output shares
    PacerClock clock;
    // Set from the SIGINT handler or by a test: a plain bool handed out as
    // bool*, and therefore only ever accessed through std::atomic_ref.
    bool konec = false;
    // The uptime second of the latest sweep, shown in every trace line.
    std::atomic<int32_t> sekundy{0};
    // The log line of the current sweep step, for the log hooks.
    char log_str[1000] = {};
    // The commands' environment, null-terminated; empty: the process's own.
    std::vector<char*> environment;
};

// A command's runner: one thread for the life of the record, started by
// the first run it is handed (Start, as the base class means it, starts
// the body: here a loop that serves runs until BeforeStop). A run goes
// idle -> handed -> tracing -> running -> idle under the runner's mutex,
// and thread_alieve mirrors "not idle" for the sweep, which reads it
// without the mutex. Creating a thread for every start cost most of the
// scheduler's own CPU.
class MyThread final : public Thread {
public:
    // out: where each run's trace line goes; sekundy: the second it shows;
    // environment: the command's, null for the process's own.
    MyThread(FILE* out, const std::atomic<int32_t>& sekundy, char* const* environment = nullptr)
        : out(out), sekundy(sekundy), environment(environment)
    {
    }
    // Joins here, while the object is still a MyThread: a run handed over
    // just before shutdown must reach its command, not the empty base body.
    ~MyThread() { Stop(); }
    // Hands the runner one run of the command of record, which must be
    // idle: thread_alieve is true from here until the command returns. The
    // first run starts the thread. Returns 0; EBUSY when a run is still on,
    // or the error number of pthread_create (the record then stays idle).
    int RunOnce(_command* record);
    void ExecuteThread(void* arg) override;
    // Lets the thread end once the runs handed over are done; Stop joins it.
    void BeforeStop() override;
    // Waits, at most limit, until a run handed over has printed its trace
    // line.
    void WaitUntilTraced(std::chrono::milliseconds limit);
    // The steps of a run, which vlakno reports as it takes them.
    void Traced();
    void Returned(_command* record);

    FILE* const out;
    const std::atomic<int32_t>& sekundy;
    char* const* const environment;

private:
    enum class RunState { idle, handed, tracing, running };

    std::mutex mutex_;
    std::condition_variable changed_;
    RunState state_ = RunState::idle;
    bool started_ = false;  // the thread exists
    bool quit_ = false;
};

// A runner's stack: glibc's default is 8 MiB each (a hundred runners would
// take 800 MiB of the board's 3 GiB of address space) where a run touches
// a few KiB: the trace line and the spawn of the shell, whose child
// borrows this stack until the shell has started.
constexpr size_t kRunnerStackBytes = 256 * 1024;

// Gives the threads created from here on, the runners, a small stack (at
// least kRunnerStackBytes), and the process few malloc arenas. Call it
// before the first runner starts. Returns the stack size, or 0 after
// reporting.
size_t LimitRunnerResources();

// One run of a command on its runner's thread: the trace line, the shell,
// then the record is idle again. The runner is passed, not taken from the
// record: its owner may be clearing th while it waits for the run to end.
void vlakno(_command* data, MyThread& runner);

// Reads the command table at path into table (capacity records), echoing
// every parsed line to out and reporting errors to err: a path that is not
// a regular file (refused unopened or unread), lines refused (a NUL byte,
// beyond capacity) or skipped (past the line reader's bound), periods above
// the maximum, and where a read stopped early. Returns the number of active
// commands.
int ReadCommandTable(const std::string& path, _command* table, int capacity, FILE* out, FILE* err);

// The log hooks of the sweep.
bool loguj(char* data);
bool loguj_user(char* data, int time);

// The period written as text, in seconds: the decimal number it starts with
// (text that is not a number counts as 0), at most kMaxPeriodSeconds. above,
// when given, tells whether the text asked for more than that.
long long PeriodSeconds(const std::string& text, bool* above = nullptr);
// The period of a record in seconds, as PeriodSeconds reads it.
long long PeriodOf(const _command& rec);

// Marks the record's last-seen counter for a fresh start and hands its
// runner a run.
void StartRun(_command& rec);
// Creates the runners of the active commands and starts each once, 100 ms
// apart on the scheduler's clock. Returns the time of the first sweep: the
// first whole second of the clock at or after the pass's end.
long long StartupPass(Scheduler& scheduler);
// One sweep step on one record at the step's scheduled time tick_ms:
// when the record is due, restart it or note it as running, check its
// watchdog, and set its next due time a period after tick_ms.
void SweepStep(Scheduler& scheduler, _command& rec, long long tick_ms);
// Sweeps the table once a second from first_tick_ms, each sweep at its
// absolute time, until konec is set. A sweep that wakes a tick or more
// late (a suspend, a jump of the clock) takes the latest tick that has
// passed, so a due command runs once and not once per missed second.
// After each sweep it tells the service manager, when one watches through
// watchdog, that the scheduler is alive.
void Sweep(Scheduler& scheduler, long long first_tick_ms, ServiceWatchdog* watchdog = nullptr);
// Waits for the runs handed over to print their lines, then joins and
// destroys the runners, waiting for the commands still running.
void Shutdown(Scheduler& scheduler);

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
