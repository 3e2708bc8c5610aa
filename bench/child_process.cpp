#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every way
// out of start().
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t fileActions;
    bool attributesMade = false;
    bool fileActionsMade = false;
    ~SpawnSetup()
    {
        if (attributesMade)
            posix_spawnattr_destroy(&attributes);
        if (fileActionsMade)
            posix_spawn_file_actions_destroy(&fileActions);
    }
};

bool reportSpawnError(int rc, const char* what, const std::string& program)
{
    std::fprintf(stderr, "%s for %s: %s\n", what, program.c_str(), std::strerror(rc));
    return false;
}

}  // namespace

ChildProcess::~ChildProcess()
{
    kill();
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& stdoutPath)
{
    kill();
    if (argv.empty())
        return false;
    const std::string& program = argv[0];

    SpawnSetup setup;
    int rc = posix_spawnattr_init(&setup.attributes);
    if (rc != 0)
        return reportSpawnError(rc, "posix_spawnattr_init", program);
    setup.attributesMade = true;
    rc = posix_spawn_file_actions_init(&setup.fileActions);
    if (rc != 0)
        return reportSpawnError(rc, "posix_spawn_file_actions_init", program);
    setup.fileActionsMade = true;

    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    if ((rc = posix_spawnattr_setflags(&setup.attributes,
                                       POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
            != 0
        || (rc = posix_spawnattr_setpgroup(&setup.attributes, 0)) != 0
        || (rc = posix_spawnattr_setsigmask(&setup.attributes, &none)) != 0
        || (rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults)) != 0)
        return reportSpawnError(rc, "posix_spawnattr", program);
    if ((rc = posix_spawn_file_actions_addopen(&setup.fileActions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) != 0
        || (rc = posix_spawn_file_actions_addopen(&setup.fileActions, STDOUT_FILENO, stdoutPath.c_str(),
                                                  O_WRONLY | O_CREAT | O_TRUNC, 0644))
            != 0)
        return reportSpawnError(rc, "posix_spawn_file_actions_addopen", program);

    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t child = -1;
    rc = posix_spawn(&child, program.c_str(), &setup.fileActions, &setup.attributes, args.data(), environ);
    if (rc != 0)
        return reportSpawnError(rc, "cannot start", program);
    pid_ = child;
    reaped_ = false;
    status_ = 0;
    return true;
}

bool ChildProcess::running()
{
    if (reaped_)
        return false;
    int status = 0;
    const pid_t rc = waitpid(pid_, &status, WNOHANG);
    if (rc == 0)
        return true;
    if (rc == pid_)
        status_ = status;
    else
        std::fprintf(stderr, "waitpid(%d): %s\n", static_cast<int>(pid_), std::strerror(errno));
    reaped_ = true;
    // Whatever the child left behind in its group goes with it.
    ::kill(-pid_, SIGKILL);
    return false;
}

void ChildProcess::signal(int signo)
{
    if (!reaped_ && ::kill(pid_, signo) != 0 && errno != ESRCH)
        std::fprintf(stderr, "kill(%d, %d): %s\n", static_cast<int>(pid_), signo, std::strerror(errno));
}

std::optional<int> ChildProcess::stop(int signo, std::chrono::milliseconds interval,
                                      std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "%d did not end within %lld ms of signal %d; killed\n", static_cast<int>(pid_),
                         static_cast<long long>(timeout.count()), signo);
            kill();
            return std::nullopt;
        }
        signal(signo);
        // Polls often so that the end is seen soon, asks again only each
        // interval.
        const auto next = std::chrono::steady_clock::now() + interval;
        while (std::chrono::steady_clock::now() < next && running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

void ChildProcess::kill()
{
    if (reaped_)
        return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    pid_t rc;
    do
        rc = waitpid(pid_, &status, 0);
    while (rc == -1 && errno == EINTR);
    if (rc == pid_)
        status_ = status;
    reaped_ = true;
}

std::string describeWaitStatus(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}
