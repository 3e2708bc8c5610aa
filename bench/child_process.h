// A program the benchmark measures, run as a child in a process group of
// its own (see child_spawn.h), its standard output into a file and its
// standard error shared with the benchmark. Once it has ended, whatever it
// left behind in its group is killed too, so that neither a server nor a
// command of a scheduler outlives its measurement.
#ifndef BENCH_CHILD_PROCESS_H
#define BENCH_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child_spawn.h"

class ChildProcess {
public:
    // Starts argv[0] with standard output into stdoutPath (truncated).
    // Ends an earlier child first. False after reporting.
    bool start(const std::vector<std::string>& argv, const std::string& stdoutPath);

    pid_t pid() const { return child_.pid(); }
    // False once the child has ended (it is then reaped and its status kept).
    bool running();
    // The wait status of the ended child.
    int waitStatus() const { return child_.waitStatus(); }

    void signal(int signo) { child_.signal(signo); }
    // Sends signo every interval until the child ends; after timeout kills
    // the group. Returns the wait status, or nothing when it had to be killed.
    std::optional<int> stop(int signo, std::chrono::milliseconds interval, std::chrono::milliseconds timeout);
    // Kills the group and reaps the child, whatever it is doing.
    void kill() { child_.kill(); }

private:
    SpawnedChild child_;
};

#endif
