// Runs a program of the project as a child process in a process group of
// its own (see child_spawn.h), collects its standard output and error line
// by line with the time each line arrived, and lets a test wait for lines
// or text, send signals and collect the exit status. The whole group is
// killed when the object goes, so no command a test started outlives it,
// and what a sanitizer reported on the child's standard error fails the
// test.
#ifndef TESTS_CHILD_PROCESS_H
#define TESTS_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_spawn.h"
#include "file_handles.h"
#include "proc_stat.h"
#include "temp_dir.h"

// Generous: the sanitizer builds are slow and the tests run in parallel.
inline constexpr std::chrono::milliseconds kChildTimeout{30000};

struct OutputLine {
    std::string text;
    std::chrono::steady_clock::time_point at;
};

class ChildProcess {
public:
    // Nothing started yet; see start().
    ChildProcess() = default;
    // Starts at once; throws when the program could not be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const SpawnOptions& options = {});
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when the program could not be started, the reason in
    // startError(). Starting again ends the previous run (it should have
    // ended by itself) and forgets its output and status.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const SpawnOptions& options = {});
    const std::string& startError() const { return startError_; }

    pid_t pid() const { return child_.pid(); }
    std::chrono::steady_clock::time_point started() const { return started_; }

    // Waits until a line of standard output satisfies match; returns its
    // index in stdoutLines(), or nothing after the time-out.
    std::optional<size_t> waitForLine(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds timeout, size_t from = 0);
    std::optional<size_t> waitForLineContaining(const std::string& needle, std::chrono::milliseconds timeout,
                                                size_t from = 0);

    // Waits until done() holds, asking again whenever output arrives and at
    // least every 50 ms; false after the time-out, or once the process has
    // ended with all its output and done() still does not hold.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kChildTimeout);
    // Waits until text has appeared count times on standard output.
    bool waitForOutput(const std::string& text, int count = 1,
                       std::chrono::milliseconds timeout = kChildTimeout);

    std::vector<OutputLine> stdoutLines() const;
    std::vector<OutputLine> stderrLines() const;
    // The whole of standard output or error so far, as it came.
    std::string out() const;
    std::string err() const;

    void signal(int signo) { child_.signal(signo); }
    bool running() { return child_.running(); }
    // Exit status as waitpid reports it, or nothing after the time-out.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    // Waits for the end and the rest of the output; returns the exit code,
    // or -1 when the process was killed by a signal or did not end in time
    // (it is then killed).
    int exitCode(std::chrono::milliseconds timeout = kChildTimeout);
    // Sends SIGINT every interval until the process ends; returns its status.
    std::optional<int> interruptUntilExit(std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds interval = std::chrono::milliseconds(500));

private:
    struct Stream {
        std::vector<OutputLine> lines;
        std::string partial;  // the line still arriving
        std::string text;     // everything, as it came
        bool ended = false;
        std::thread reader;
    };

    void readLoop(int fd, Stream& into);
    // Starts the reader of one end of the child's output.
    void startReader(FileDescriptor fd, Stream& into);
    // Kills what is left of the run, collects it and reports sanitizer
    // findings in its standard error.
    void finish();

    SpawnedChild child_;
    std::string startError_;
    std::chrono::steady_clock::time_point started_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;
    Stream out_;
    Stream err_;
};

// How often needle occurs in text, without overlaps.
int CountOf(const std::string& text, const std::string& needle);
bool ProcessExists(pid_t pid);
// The peak resident memory of a running process, in bytes; 0 when it
// cannot be read.
long long PeakMemory(pid_t pid);

#endif
