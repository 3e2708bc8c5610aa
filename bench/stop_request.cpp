#include "stop_request.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

std::atomic<bool> stopFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

void raiseStopFlag(int)
{
    stopFlag.store(true);
}

bool setHandler(int signo, void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(signo, &action, nullptr) != 0) {
        std::fprintf(stderr, "sigaction(%d): %s\n", signo, std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool installStopHandlers()
{
    return setHandler(SIGINT, raiseStopFlag) && setHandler(SIGTERM, raiseStopFlag)
        && setHandler(SIGHUP, raiseStopFlag) && setHandler(SIGPIPE, SIG_IGN);
}

bool stopRequested()
{
    return stopFlag.load();
}

bool sleepUnlessStopped(std::chrono::milliseconds duration)
{
    // Short enough that Ctrl-C feels immediate, long enough to cost nothing
    // beside the processes being measured.
    constexpr std::chrono::milliseconds slice{50};
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        if (stopRequested())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(slice, deadline - now));
    }
}
