#include "stop_signal.h"
#include "diagnostics.h"
#include "stop_flag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A handler reaches nothing but static storage: the flag and the pipe of
// the one installed StopSignal.
bool* handler_flag = nullptr;
int handler_wake_fd = -1;

void handlersigint(int)
{
    const int saved = errno;
    RequestStop(handler_flag);
    // Full after many a SIGINT: the byte already there wakes every wait.
    const char byte = 1;
    (void)!write(handler_wake_fd, &byte, 1);
    errno = saved;
}

// Caught, not ignored: a write to a closed pipe must not kill pacer, yet
// exec resets only caught signals, so the commands still start with
// SIGPIPE at its default, as programs in a shell pipeline expect.
void handlerepipe(int) {}

bool Catch(int signo, void (*handler)(int), struct sigaction* old)
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = 0; // no SA_RESTART: SIGINT cuts a wait short
    sigemptyset(&action.sa_mask);
    if (sigaction(signo, &action, old) != 0) {
        warnErrno("sigaction %s", strsignal(signo));
        return false;
    }
    return true;
}

} // namespace

bool StopSignal::Install(bool* flag)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        warnErrno("cannot open the stop pipe");
        return false;
    }
    read_end_ = FileDescriptor(ends[0]);
    write_end_ = FileDescriptor(ends[1]);
    handler_flag = flag;
    handler_wake_fd = write_end_.get();
    if (!Catch(SIGPIPE, handlerepipe, &old_pipe_))
        return false;
    if (!Catch(SIGINT, handlersigint, &old_interrupt_)) {
        sigaction(SIGPIPE, &old_pipe_, nullptr);
        return false;
    }
    installed_ = true;
    return true;
}

StopSignal::~StopSignal()
{
    if (!installed_)
        return;
    sigaction(SIGINT, &old_interrupt_, nullptr);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    handler_wake_fd = -1;
    handler_flag = nullptr;
}
