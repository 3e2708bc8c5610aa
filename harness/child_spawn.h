// A program of the project, or one it is measured against, run as a child
// in a process group of its own, so that Ctrl-C at the terminal reaches only
// the caller and killing the group takes along whatever the child started.
// The tests and the benchmarks build their own child objects on this one.
#ifndef VALDOR_HARNESS_CHILD_SPAWN_H
#define VALDOR_HARNESS_CHILD_SPAWN_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct SpawnOptions {
    std::vector<std::string> env;  // NAME=VALUE added to or replacing the inherited ones
    // When set, the child starts with descriptors 3 to this one open on
    // /dev/null, nothing open above them, and room for more than
    // FD_SETSIZE descriptors.
    int occupyFdsUpTo = 0;
    // When set, the child's soft limit of open descriptors.
    int fileLimit = 0;
};

// The child reads standard input from /dev/null and starts with no signal
// blocked and SIGINT, SIGTERM, SIGHUP and SIGPIPE at their default
// dispositions, whatever its parent did with them. When the object goes the
// group is killed and the child reaped.
class SpawnedChild {
public:
    SpawnedChild() = default;
    ~SpawnedChild();
    SpawnedChild(const SpawnedChild&) = delete;
    SpawnedChild& operator=(const SpawnedChild&) = delete;

    // Starts argv[0] (a path; no search) with argv as its arguments and
    // stdoutFd and stderrFd as its standard output and error. Ends an
    // earlier child first. A program that cannot be executed is a failed
    // start, not a child that exits. False with the reason, naming the
    // program, in error.
    bool start(const std::vector<std::string>& argv, int stdoutFd, int stderrFd, const SpawnOptions& options,
               std::string& error);

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // False once the child has ended; it is then reaped and its status
    // kept. Its group is left alone.
    bool running();
    // The wait status once the child has ended and been reaped.
    std::optional<int> endStatus() const;
    int waitStatus() const { return status_; }
    // Waits up to timeout for the end; the wait status, or nothing.
    std::optional<int> waitEnded(std::chrono::milliseconds timeout);

    // Sends signo to the child alone, while it has not been reaped.
    void signal(int signo);
    // Sends signo every interval until the child ends; its wait status, or
    // nothing when it still runs after timeout.
    std::optional<int> signalUntilEnded(int signo, std::chrono::milliseconds interval,
                                        std::chrono::milliseconds timeout);
    // Kills what is left of the group, once a run, and reaps the child,
    // whatever it is doing.
    void kill();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool groupKilled_ = false;
    int status_ = 0;
};

// "exit status 2", "killed by signal 15".
std::string DescribeWaitStatus(int status);

#endif
