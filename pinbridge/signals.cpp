#include "signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "diagnostics.h"
#include "exit_status.h"

namespace {

sigset_t stopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

bool stopSignalsOpen(StopSignals& stop)
{
    const sigset_t set = stopSet();
    // Blocked before anything else: one that comes from now on waits for
    // the descriptor instead of taking the default action. Neither mask
    // call has an error to report here: they fail only for an invalid
    // operation or signal number.
    pthread_sigmask(SIG_BLOCK, &set, &stop.oldMask);
    stop.signal = 0;
    stop.fd = FileDescriptor(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!stop.fd.valid()) {
        warnErrno("cannot open a descriptor for SIGINT and SIGTERM");
        pthread_sigmask(SIG_SETMASK, &stop.oldMask, nullptr);
        return false;
    }
    return true;
}

bool stopSignalsCheck(StopSignals& stop)
{
    signalfd_siginfo info;
    // A read gives one signal, or fails with EAGAIN when none waits. The
    // first one decides the status; later ones are only taken off.
    while (stop.fd.valid() && read(stop.fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (stop.signal == 0)
            stop.signal = static_cast<int>(info.ssi_signo);
    return stop.signal != 0;
}

int stopSignalsStatus(const StopSignals& stop)
{
    return stop.signal == SIGTERM ? kExitOk : kExitInterrupted;
}

void stopSignalsRestore(StopSignals& stop)
{
    if (!stop.fd.valid())
        return;
    // Unblocked while pending, they would take the default action.
    stopSignalsCheck(stop);
    stop.fd.close();
    pthread_sigmask(SIG_SETMASK, &stop.oldMask, nullptr);
    stop.signal = 0;
}
