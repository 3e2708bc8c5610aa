// What each of the things pacer does around a command's start costs, on one
// thread, against the cheapest start itself measured in the same run:
//   start/posix_spawn     /bin/sh -c true spawned with posix_spawn and
//                         waited for, the least any scheduler of shell
//                         commands does per start;
//   extra/line_copy       the command line copied into a std::string of its
//                         own (RunShellCommand's copy, a heap allocation for
//                         a line beyond the string's inline capacity);
//   extra/signal_mask     every signal but SIGCHLD blocked with the raw
//                         rt_sigprocmask before the spawn, the mask put back
//                         after: two system calls;
//   extra/ignoring_sole   SIGINT and SIGQUIT ignored while a command runs,
//                         under the global mutex, when it is the only one
//                         running: two sigaction calls at its start, two at
//                         its end;
//   extra/ignoring_beside the same beside another running command: the
//                         mutex and the counter only;
//   extra/trace_line      the runner's trace line printed and flushed under
//                         the stream's lock, to /dev/null line-buffered as
//                         pacer's standard output is;
//   extra/log_line        the sweep's log line of a start, with the due time
//                         through ctime_r, formatted into the 1000-byte
//                         buffer for log hooks that discard it.
// Each extra is reproduced here as pacer's runner, shell_command.cpp and
// scheduler.cpp do it, not called from them, so that it is measured alone.
// The summary gives each one's median real time per call and its ratio to
// the start's; the start's CPU time on the spawning thread is shown beside
// it, since the shell runs in a process of its own. No limit is checked.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "benchmark_flags.h"
#include "median_reporter.h"
#include "percentiles.h"

extern char** environ;

namespace {

// Unless the command line says otherwise: short repetitions in random
// order, so that a passing burst of load spreads over all cases; the
// summary takes the median. About seven seconds in all.
const char* const defaultFlags[] = {
    "--benchmark_repetitions=7",
    "--benchmark_min_time=0.1",
    "--benchmark_enable_random_interleaving=true",
};

// A command line of a typical length for the board's tables.
constexpr char kTypicalLine[] = "/usr/local/bin/read-meter --port /dev/ttyS1 --address 112 -q";
static_assert(sizeof kTypicalLine - 1 == 60, "the typical command line has 60 characters");

// An uptime second a few days after boot, as the sweep's due times are.
constexpr long long kFirstDueSecond = 3 * 86400 + 5025;

void startPosixSpawn(benchmark::State& state)
{
    char sh[] = "sh";
    char dashC[] = "-c";
    char command[] = "true";
    char* const argv[] = {sh, dashC, command, nullptr};
    for (auto _ : state) {
        pid_t child = 0;
        const int rc = posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ);
        if (rc != 0) {
            state.SkipWithError((std::string("cannot spawn /bin/sh: ") + std::strerror(rc)).c_str());
            break;
        }
        int status = 0;
        pid_t waited;
        do
            waited = waitpid(child, &status, 0);
        while (waited == -1 && errno == EINTR);
        if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("/bin/sh -c true did not exit with status 0");
            break;
        }
    }
}

void lineCopy(benchmark::State& state)
{
    const std::string recordText = kTypicalLine;
    for (auto _ : state) {
        std::string text = recordText;
        char* argument = text.data();
        benchmark::DoNotOptimize(argument);
    }
}

using KernelMask = std::uint64_t;

void signalMask(benchmark::State& state)
{
    const KernelMask allButChild = ~(KernelMask(1) << (SIGCHLD - 1));
    for (auto _ : state) {
        KernelMask commandMask = 0;
        if (syscall(SYS_rt_sigprocmask, SIG_BLOCK, &allButChild, &commandMask, sizeof(KernelMask)) != 0
            || syscall(SYS_rt_sigprocmask, SIG_SETMASK, &commandMask, nullptr, sizeof(KernelMask)) != 0) {
            state.SkipWithError((std::string("rt_sigprocmask: ") + std::strerror(errno)).c_str());
            break;
        }
        benchmark::DoNotOptimize(commandMask);
    }
}

// SIGINT's and SIGQUIT's dispositions while commands run, kept as the
// scheduler keeps them: for the whole process, under one mutex.
std::mutex ignoringMutex;
int runningCommands = 0;
struct sigaction savedInterrupt;
struct sigaction savedQuit;
// The error number of a sigaction call that failed, which the case
// reports; 0 while none has.
int sigactionError = 0;

void changeDisposition(int signo, const struct sigaction* action, struct sigaction* old)
{
    if (sigaction(signo, action, old) != 0)
        sigactionError = errno;
}

void startIgnoring(bool& interruptWasIgnored, bool& quitWasIgnored)
{
    std::lock_guard<std::mutex> lock(ignoringMutex);
    if (runningCommands++ == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        changeDisposition(SIGINT, &ignore, &savedInterrupt);
        changeDisposition(SIGQUIT, &ignore, &savedQuit);
    }
    interruptWasIgnored = savedInterrupt.sa_handler == SIG_IGN;
    quitWasIgnored = savedQuit.sa_handler == SIG_IGN;
}

void stopIgnoring()
{
    std::lock_guard<std::mutex> lock(ignoringMutex);
    if (--runningCommands == 0) {
        changeDisposition(SIGINT, &savedInterrupt, nullptr);
        changeDisposition(SIGQUIT, &savedQuit, nullptr);
    }
}

void ignoringLoop(benchmark::State& state)
{
    for (auto _ : state) {
        bool interruptWasIgnored = false;
        bool quitWasIgnored = false;
        startIgnoring(interruptWasIgnored, quitWasIgnored);
        benchmark::DoNotOptimize(interruptWasIgnored);
        benchmark::DoNotOptimize(quitWasIgnored);
        stopIgnoring();
    }
    if (sigactionError != 0)
        state.SkipWithError((std::string("sigaction: ") + std::strerror(sigactionError)).c_str());
}

void ignoringSole(benchmark::State& state)
{
    ignoringLoop(state);
}

// Another command stays "running" for the whole case, so that this one is
// neither the first nor the last.
void ignoringBeside(benchmark::State& state)
{
    bool interruptWasIgnored = false;
    bool quitWasIgnored = false;
    startIgnoring(interruptWasIgnored, quitWasIgnored);
    ignoringLoop(state);
    stopIgnoring();
}

struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};

void traceLine(benchmark::State& state)
{
    std::unique_ptr<FILE, FileClose> out(std::fopen("/dev/null", "we"));
    if (!out) {
        state.SkipWithError((std::string("cannot open /dev/null: ") + std::strerror(errno)).c_str());
        return;
    }
    if (setvbuf(out.get(), nullptr, _IOLBF, 0) != 0) {
        state.SkipWithError("cannot make the stream line-buffered");
        return;
    }
    // What the runner reads for the line: the record's, and the second
    // the sweep shares with every runner.
    const int index = 42;
    const std::atomic<long long> nextRun{kFirstDueSecond};
    const std::atomic<int32_t> second{static_cast<int32_t>(kFirstDueSecond)};
    const std::string text = kTypicalLine;
    for (auto _ : state) {
        flockfile(out.get());
        std::fprintf(out.get(), "Thread_%d (next_run: %lld) : %d \"%s\" \n", index, nextRun.load(),
            static_cast<int>(second.load()), text.c_str());
        std::fflush(out.get());
        funlockfile(out.get());
    }
    if (std::ferror(out.get()))
        state.SkipWithError("writing to /dev/null failed");
}

// The sweep's log hooks, which have no destination in this installation.
[[gnu::noinline]] bool discardLog(char* data)
{
    benchmark::DoNotOptimize(data);
    return true;
}

[[gnu::noinline]] bool discardUserLog(char* data, int time)
{
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(time);
    return true;
}

char logLine[1000];

void logLineOfStart(benchmark::State& state)
{
    const std::string text = kTypicalLine;
    // The log flag as the example table has it: the user hook is skipped.
    const int userLog = 0;
    const size_t logSize = sizeof logLine - 1;
    long long due = kFirstDueSecond;
    bool whenFailed = false;
    for (auto _ : state) {
        char when[64];
        const time_t asTime = static_cast<time_t>(static_cast<int32_t>(due));
        if (ctime_r(&asTime, when) == nullptr) {
            when[0] = '\0';
            whenFailed = true;
        }
        when[std::strcspn(when, "\n")] = '\0';
        std::snprintf(logLine, logSize, "%lld (%s) (STARTING) - %s\n", due, when, text.c_str());
        if (userLog == 1)
            discardUserLog(logLine, static_cast<int>(static_cast<uint32_t>(due)));
        discardLog(logLine);
        // The sweep's next start comes at a later second.
        ++due;
    }
    if (whenFailed)
        state.SkipWithError("ctime_r failed");
}

struct Extra {
    const char* name;
    const char* label;
};

// The two cases of the ignoring are alternatives: the sum counts the sole
// command's, the dearer one.
const Extra extras[] = {
    {"extra/line_copy", "one heap string (RunShellCommand's copy)"},
    {"extra/signal_mask", "two raw signal-mask calls"},
    {"extra/ignoring_sole", "SIGINT/SIGQUIT ignoring, sole command"},
    {"extra/ignoring_beside", "SIGINT/SIGQUIT ignoring, beside another"},
    {"extra/trace_line", "the trace line under the stream's lock"},
    {"extra/log_line", "the sweep's log line (ctime_r, snprintf)"},
};

// The console table (with repetitions only their medians), then the
// summary from the real time per call of every repetition: a start is
// mostly the kernel's work and the shell's, in another process.
class ExtrasReporter : public MedianReporter {
public:
    explicit ExtrasReporter(OutputOptions options) : MedianReporter(options, Time::Real) {}

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        const double startReal = medianOf(_times, "start/posix_spawn");
        const double startCpu = medianOf(_cpuTimes, "start/posix_spawn");
        if (startReal <= 0) {
            out << "\nThe start was not measured; no summary\n";
            out.flush();
            return;
        }
        char line[200];
        out << "\nMedian real time per call over the repetitions, and its ratio to the cheapest start's\n";
        std::snprintf(line, sizeof line,
            "  the cheapest start (posix_spawn of /bin/sh -c true, waited for): %.1f us real, "
            "%.1f us CPU of the spawning thread\n",
            startReal * 1e6, startCpu * 1e6);
        out << line;
        double sum = 0;
        for (const Extra& extra : extras) {
            const double seconds = medianOf(_times, extra.name);
            if (seconds <= 0)
                continue;
            if (std::strcmp(extra.name, "extra/ignoring_beside") != 0)
                sum += seconds;
            std::snprintf(line, sizeof line, "  %-42s %8.1f ns, %.6fx of a start (%.5fx of its CPU)\n",
                (std::string(extra.label) + ":").c_str(), seconds * 1e9, seconds / startReal,
                startCpu > 0 ? seconds / startCpu : 0.0);
            out << line;
        }
        std::snprintf(line, sizeof line, "  %-42s %8.1f ns, %.6fx of a start (%.5fx of its CPU)\n",
            "all of them, the ignoring as sole command:", sum * 1e9, sum / startReal, startCpu > 0 ? sum / startCpu : 0.0);
        out << line;
        out.flush();
    }

private:
    // The real time, kept by the base, and the spawning thread's CPU time.
    void record(const Run& run, double seconds) override
    {
        MedianReporter::record(run, seconds);
        _cpuTimes[run.run_name.function_name].push_back(
            run.cpu_accumulated_time / static_cast<double>(run.iterations));
    }

    static double medianOf(const std::map<std::string, std::vector<double>>& times, const char* name)
    {
        const auto found = times.find(name);
        return found == times.end() ? 0.0 : median(found->second);
    }

    std::map<std::string, std::vector<double>> _cpuTimes;
};

} // namespace

int main(int argc, char** argv)
{
    if (!initializeWithDefaults(argc, argv, defaultFlags))
        return 1;

    benchmark::RegisterBenchmark("start/posix_spawn", startPosixSpawn)->UseRealTime();
    benchmark::RegisterBenchmark("extra/line_copy", lineCopy)->UseRealTime();
    benchmark::RegisterBenchmark("extra/signal_mask", signalMask)->UseRealTime();
    benchmark::RegisterBenchmark("extra/ignoring_sole", ignoringSole)->UseRealTime();
    benchmark::RegisterBenchmark("extra/ignoring_beside", ignoringBeside)->UseRealTime();
    benchmark::RegisterBenchmark("extra/trace_line", traceLine)->UseRealTime();
    benchmark::RegisterBenchmark("extra/log_line", logLineOfStart)->UseRealTime();

    ExtrasReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                  : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
