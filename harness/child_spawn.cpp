#include "child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "file_handles.h"

extern char** environ;

namespace {

constexpr std::chrono::milliseconds kEndPoll{5};
// Room for more than FD_SETSIZE descriptors, so that a child whose low
// descriptors are taken still gets ones above select()'s range.
constexpr rlim_t kOccupiedFileLimit = 4096;

// The steps of the child between fork and exec, as it reports a failed
// one to the parent.
enum class ChildStep : int {
    ProcessGroup,
    StandardStreams,
    RaiseFileLimit,
    OccupyDescriptors,
    CloseDescriptors,
    FileLimit,
    Signals,
    Exec,
};

const char* describeStep(int step)
{
    switch (static_cast<ChildStep>(step)) {
    case ChildStep::ProcessGroup:
        return "setpgid";
    case ChildStep::StandardStreams:
        return "redirecting the standard streams";
    case ChildStep::RaiseFileLimit:
        return "raising the limit of open descriptors";
    case ChildStep::OccupyDescriptors:
        return "occupying descriptors";
    case ChildStep::CloseDescriptors:
        return "closing inherited descriptors";
    case ChildStep::FileLimit:
        return "setting the limit of open descriptors";
    case ChildStep::Signals:
        return "resetting signals";
    case ChildStep::Exec:
        return "execve";
    }
    return "preparing the child";
}

struct ChildFailure {
    int step;
    int error;
};

// All the child needs, made before fork: after it only async-signal-safe
// calls are allowed, and so no allocation.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    int devNull;
    int stdoutFd;
    int stderrFd;
    int reportFd;
    int occupyFdsUpTo;
    int fileLimit;
    struct sigaction defaultAction;
};

[[noreturn]] void failInChild(int reportFd, ChildStep step)
{
    const ChildFailure failure{static_cast<int>(step), errno};
    // When even the report fails the parent sees only the pipe close; the
    // exit status 127 then tells the rest.
    if (write(reportFd, &failure, sizeof failure) != static_cast<ssize_t>(sizeof failure)) {
    }
    _exit(127);
}

// dup2 leaves close-on-exec set when the descriptor is in place already.
bool placeDescriptor(int fd, int target)
{
    if (fd == target)
        return fcntl(target, F_SETFD, 0) == 0;
    return dup2(fd, target) == target;
}

// Closes the descriptors first to last; where close_range is missing (an
// old kernel, qemu) one at a time up to the limit.
bool closeDescriptors(unsigned first, unsigned last)
{
    if (first > last)
        return true;
    if (close_range(first, last, 0) == 0)
        return true;
    if (errno != ENOSYS)
        return false;
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    const rlim_t end = std::min<rlim_t>(static_cast<rlim_t>(last) + 1, limit.rlim_cur);
    for (rlim_t fd = first; fd < end; fd++)
        close(static_cast<int>(fd));
    return true;
}

[[noreturn]] void becomeProgram(const ChildPlan& plan)
{
    int reportFd = plan.reportFd;
    if (setpgid(0, 0) != 0)
        failInChild(reportFd, ChildStep::ProcessGroup);
    if (!placeDescriptor(plan.devNull, STDIN_FILENO) || !placeDescriptor(plan.stdoutFd, STDOUT_FILENO)
        || !placeDescriptor(plan.stderrFd, STDERR_FILENO))
        failInChild(reportFd, ChildStep::StandardStreams);

    if (plan.occupyFdsUpTo > 0) {
        const int top = plan.occupyFdsUpTo;
        rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            failInChild(reportFd, ChildStep::RaiseFileLimit);
        const rlim_t wanted = std::max<rlim_t>(kOccupiedFileLimit, static_cast<rlim_t>(top) + 64);
        if (limit.rlim_cur < wanted) {
            limit.rlim_cur = wanted;
            if (limit.rlim_max < limit.rlim_cur)
                limit.rlim_max = limit.rlim_cur;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                failInChild(reportFd, ChildStep::RaiseFileLimit);
        }
        // The report descriptor and the source of the copies go above the
        // range, so that filling it replaces neither; both close at exec,
        // the copies stay open.
        if (reportFd <= top) {
            const int moved = fcntl(reportFd, F_DUPFD_CLOEXEC, top + 1);
            if (moved < 0)
                failInChild(reportFd, ChildStep::OccupyDescriptors);
            reportFd = moved;
        }
        const int source = fcntl(plan.devNull, F_DUPFD_CLOEXEC, top + 1);
        if (source < 0)
            failInChild(reportFd, ChildStep::OccupyDescriptors);
        for (int fd = 3; fd <= top; fd++)
            if (dup2(source, fd) != fd)
                failInChild(reportFd, ChildStep::OccupyDescriptors);
        // Nothing the parent left open may sit above the range.
        if (!closeDescriptors(static_cast<unsigned>(top) + 1, static_cast<unsigned>(reportFd) - 1)
            || !closeDescriptors(static_cast<unsigned>(reportFd) + 1, ~0U))
            failInChild(reportFd, ChildStep::CloseDescriptors);
    }
    if (plan.fileLimit > 0) {
        rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            failInChild(reportFd, ChildStep::FileLimit);
        limit.rlim_cur = static_cast<rlim_t>(plan.fileLimit);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            failInChild(reportFd, ChildStep::FileLimit);
    }

    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
        failInChild(reportFd, ChildStep::Signals);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        if (sigaction(signo, &plan.defaultAction, nullptr) != 0)
            failInChild(reportFd, ChildStep::Signals);

    execve(plan.program, plan.argv, plan.envp);
    failInChild(reportFd, ChildStep::Exec);
}

// The inherited environment with the extra variables added or replacing
// those of the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; entry++) {
        const std::string variable = *entry;
        const std::string prefix = variable.substr(0, variable.find('=') + 1);
        if (std::none_of(extra.begin(), extra.end(),
                         [&](const std::string& added) { return added.compare(0, prefix.size(), prefix) == 0; }))
            variables.push_back(variable);
    }
    variables.insert(variables.end(), extra.begin(), extra.end());
    return variables;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

pid_t reap(pid_t pid, int& status)
{
    pid_t rc;
    do
        rc = waitpid(pid, &status, 0);
    while (rc < 0 && errno == EINTR);
    return rc;
}

}  // namespace

SpawnedChild::~SpawnedChild()
{
    kill();
}

bool SpawnedChild::start(const std::vector<std::string>& argv, int stdoutFd, int stderrFd,
                         const SpawnOptions& options, std::string& error)
{
    kill();
    pid_ = -1;
    reaped_ = false;
    groupKilled_ = false;
    status_ = 0;
    if (argv.empty()) {
        error = "no program to start";
        return false;
    }
    const std::string& program = argv[0];
    const auto fail = [&](const std::string& what, int errnum) {
        error = "cannot start " + program + ": " + what + ": " + std::strerror(errnum);
        return false;
    };

    std::vector<std::string> argStrings = argv;
    std::vector<std::string> envStrings = childEnvironment(options.env);
    const std::vector<char*> args = pointersTo(argStrings);
    const std::vector<char*> envp = pointersTo(envStrings);
    FileDescriptor devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull.valid())
        return fail("/dev/null", errno);
    // Closes at exec: end of file says the program runs, a report that a
    // step before it failed.
    int reportPipe[2];
    if (pipe2(reportPipe, O_CLOEXEC) != 0)
        return fail("pipe", errno);
    FileDescriptor reportRead(reportPipe[0]);
    FileDescriptor reportWrite(reportPipe[1]);

    ChildPlan plan{};
    plan.program = program.c_str();
    plan.argv = args.data();
    plan.envp = envp.data();
    plan.devNull = devNull.get();
    plan.stdoutFd = stdoutFd;
    plan.stderrFd = stderrFd;
    plan.reportFd = reportWrite.get();
    plan.occupyFdsUpTo = options.occupyFdsUpTo;
    plan.fileLimit = options.fileLimit;
    plan.defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&plan.defaultAction.sa_mask);

    const pid_t child = fork();
    if (child == 0)
        becomeProgram(plan);
    if (child < 0)
        return fail("fork", errno);
    reportWrite.close();

    ChildFailure failure{};
    ssize_t got;
    do
        got = read(reportRead.get(), &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    if (got == 0) {
        pid_ = child;
        return true;
    }
    const int readErrno = errno;
    // A child that reported has ended or is about to; one that could not
    // be heard from is not left running.
    if (got != static_cast<ssize_t>(sizeof failure))
        ::kill(child, SIGKILL);
    int status = 0;
    reap(child, status);
    if (got == static_cast<ssize_t>(sizeof failure))
        return fail(describeStep(failure.step), failure.error);
    if (got < 0)
        return fail("reading the child's report", readErrno);
    error = "cannot start " + program + ": a cut short report from the child";
    return false;
}

bool SpawnedChild::running()
{
    if (pid_ <= 0 || reaped_)
        return false;
    int status = 0;
    pid_t rc;
    do
        rc = waitpid(pid_, &status, WNOHANG);
    while (rc < 0 && errno == EINTR);
    if (rc == 0)
        return true;
    if (rc == pid_)
        status_ = status;
    else
        std::fprintf(stderr, "waitpid(%d): %s\n", static_cast<int>(pid_), std::strerror(errno));
    reaped_ = true;
    return false;
}

std::optional<int> SpawnedChild::endStatus() const
{
    if (pid_ > 0 && reaped_)
        return status_;
    return std::nullopt;
}

std::optional<int> SpawnedChild::waitEnded(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(kEndPoll);
    }
    return endStatus();
}

void SpawnedChild::signal(int signo)
{
    if (pid_ > 0 && !reaped_ && ::kill(pid_, signo) != 0 && errno != ESRCH)
        std::fprintf(stderr, "kill(%d, %d): %s\n", static_cast<int>(pid_), signo, std::strerror(errno));
}

std::optional<int> SpawnedChild::signalUntilEnded(int signo, std::chrono::milliseconds interval,
                                                  std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        signal(signo);
        // Sees the end soon, asks again only each interval.
        waitEnded(interval);
    }
    return endStatus();
}

void SpawnedChild::kill()
{
    if (pid_ <= 0)
        return;
    // Once only: after the child has been reaped its number may be taken
    // again, in time, by an unrelated group.
    if (!groupKilled_) {
        groupKilled_ = true;
        if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH)
            std::fprintf(stderr, "kill(-%d, SIGKILL): %s\n", static_cast<int>(pid_), std::strerror(errno));
    }
    if (reaped_)
        return;
    int status = 0;
    if (reap(pid_, status) == pid_)
        status_ = status;
    else
        std::fprintf(stderr, "waitpid(%d): %s\n", static_cast<int>(pid_), std::strerror(errno));
    reaped_ = true;
}

std::string DescribeWaitStatus(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}
