// SIGINT ends the scheduler while none of its commands runs. It stays a
// handler and not a signalfd: while a command runs the scheduler ignores
// SIGINT as system does (a Ctrl-C is the command's), and ignoring a signal
// that waits blocked for a signalfd would throw it away even when it came
// before the command started; a signalfd would also need SIGINT blocked in
// every runner, a mask the commands would inherit. So the handler sets the
// stop flag and writes a byte into a pipe that every wait of the scheduler
// watches beside its timer: a SIGINT that comes between the look at the
// flag and the wait cannot leave the scheduler asleep.
//
// SIGTERM keeps its default action, as a service manager's stop expects of
// a scheduler that would otherwise wait for its commands, however long
// they run; the manager stops the commands with it.
#ifndef PACER_STOP_SIGNAL_H
#define PACER_STOP_SIGNAL_H

#include <signal.h>

#include "file_handles.h"

class StopSignal {
public:
    StopSignal() = default;
    // Puts back the dispositions found by Install.
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Opens the pipe (both ends close-on-exec and non-blocking) and
    // installs the SIGINT handler, which sets *flag and wakes the pipe, and
    // a SIGPIPE handler that does nothing. One at a time per process.
    // Returns false after reporting; nothing is then installed.
    bool Install(bool* flag);

    // Readable once SIGINT has come, and from then on.
    int wake_fd() const { return read_end_.get(); }

private:
    FileDescriptor read_end_;
    FileDescriptor write_end_;
    bool installed_ = false;
    struct sigaction old_interrupt_ {};
    struct sigaction old_pipe_ {};
};

#endif
