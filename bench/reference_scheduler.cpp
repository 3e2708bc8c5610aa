// The scheduler benchmark's peer: the plainest loop that runs a list of
// commands once every second through /bin/sh -c, never one twice at once.
// It wakes at each whole second of the uptime clock (CLOCK_BOOTTIME, whose
// whole seconds are where sysinfo's uptime, pacer's clock, steps), so
// each start comes as soon after its due time as the spawning allows.
//
//   reference_scheduler COMMAND_FILE     (one command line per line)
//
// SIGINT or SIGTERM ends it once the commands still running have ended.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::atomic<bool> stopFlag{false};

void raiseStopFlag(int)
{
    stopFlag.store(true);
}

// No SA_RESTART: the signal cuts the sleep short.
bool setHandler(int signo)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = raiseStopFlag;
    sigemptyset(&action.sa_mask);
    if (sigaction(signo, &action, nullptr) != 0) {
        std::fprintf(stderr, "reference scheduler: sigaction: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

struct Command {
    std::string line;
    pid_t running = 0;  // 0 while not running
};

void reapFinished(std::vector<Command>& commands)
{
    for (Command& command : commands) {
        if (command.running == 0)
            continue;
        int status = 0;
        const pid_t rc = waitpid(command.running, &status, WNOHANG);
        if (rc == command.running || (rc == -1 && errno == ECHILD))
            command.running = 0;
    }
}

void startIdle(std::vector<Command>& commands)
{
    for (Command& command : commands) {
        if (command.running != 0)
            continue;
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), command.line.data(), nullptr};
        pid_t child = 0;
        const int rc = posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ);
        if (rc != 0)
            std::fprintf(stderr, "reference scheduler: cannot start /bin/sh -c %s: %s\n", command.line.c_str(),
                         std::strerror(rc));
        else
            command.running = child;
    }
}

void waitForAll(std::vector<Command>& commands)
{
    for (Command& command : commands) {
        if (command.running == 0)
            continue;
        int status = 0;
        while (waitpid(command.running, &status, 0) == -1 && errno == EINTR) {
        }
        command.running = 0;
    }
}

time_t currentSecond()
{
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return now.tv_sec;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: reference_scheduler COMMAND_FILE\n");
        return 64;
    }
    std::ifstream file(argv[1]);
    if (!file) {
        std::fprintf(stderr, "reference scheduler: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<Command> commands;
    for (std::string line; std::getline(file, line);)
        if (!line.empty())
            commands.push_back({line, 0});
    if (!setHandler(SIGINT) || !setHandler(SIGTERM))
        return 1;

    timespec due = {currentSecond() + 1, 0};
    while (!stopFlag.load()) {
        const int rc = clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &due, nullptr);
        if (rc == EINTR)
            continue;
        if (rc != 0) {
            std::fprintf(stderr, "reference scheduler: clock_nanosleep: %s\n", std::strerror(rc));
            break;
        }
        reapFinished(commands);
        startIdle(commands);
        // A second that went by while starting is due at once, one that
        // went by entirely is gone, as in any scheduler with due seconds.
        due.tv_sec = std::max(due.tv_sec + 1, currentSecond());
    }
    waitForAll(commands);
    return 0;
}
