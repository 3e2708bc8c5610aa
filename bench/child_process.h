// A program the benchmark measures, run as a child in a process group of
// its own: Ctrl-C at the terminal reaches only the benchmark, and when the
// object goes the whole group is killed and the child reaped, so neither a
// server nor a command of a scheduler outlives the benchmark.
#ifndef BENCH_CHILD_PROCESS_H
#define BENCH_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] with standard input from /dev/null, standard output
    // into stdoutPath (truncated), standard error shared with the benchmark,
    // no signal blocked and SIGINT, SIGTERM and SIGPIPE at their defaults.
    // Ends an earlier child first. False after reporting.
    bool start(const std::vector<std::string>& argv, const std::string& stdoutPath);

    pid_t pid() const { return pid_; }
    // False once the child has ended (it is then reaped and its status kept).
    bool running();
    // The wait status of the ended child.
    int waitStatus() const { return status_; }

    void signal(int signo);
    // Sends signo every interval until the child ends; after timeout kills
    // the group. Returns the wait status, or nothing when it had to be killed.
    std::optional<int> stop(int signo, std::chrono::milliseconds interval, std::chrono::milliseconds timeout);
    // Kills the group and reaps the child, whatever it is doing.
    void kill();

private:
    pid_t pid_ = -1;
    bool reaped_ = true;
    int status_ = 0;
};

// "exit status 2", "killed by signal 15".
std::string describeWaitStatus(int status);

#endif
