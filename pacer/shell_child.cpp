// Built without sanitizer instrumentation (see pacer/CMakeLists.txt): this
// code runs in a child that shares the scheduler's memory and, with it, the
// thread pointer of the runner suspended in clone. A sanitizer's check or
// interceptor here would read and write that runner's per-thread state and
// the runtime's own tables as if it were the runner, and the C library's
// sigaction under ThreadSanitizer changes the runtime's table of handlers,
// which is the scheduler's. So the child calls the kernel directly, and
// nothing in it depends on errno, which is the runner's too.
#include "shell_child.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's struct sigaction, as rt_sigaction takes it: the handler
// first, then flags, restorer and mask in a layout that differs between
// x86-64 (8 + 8 + 8 + 8 bytes) and 32-bit ARM (4 + 4 + 4 + 8 bytes, the
// mask without padding before it). Four longs after the handler hold the
// rest on both, so a disposition read back always fits.
struct KernelSigaction {
    void* handler;
    unsigned long rest[4];
};

// Every signal the kernel has, one per bit of its mask.
constexpr int kLastSignal = 8 * sizeof(KernelMask);
// The C library's own signals (thread cancellation, set*id among threads)
// start here and end below SIGRTMIN.
constexpr int kFirstLibrarySignal = 32;

void* AsPointer(void (*handler)(int))
{
    return reinterpret_cast<void*>(handler);
}

// Only the handler is set; flags, restorer and mask are zero.
void SetDisposition(int signo, void (*handler)(int))
{
    const KernelSigaction action = {AsPointer(handler), {0, 0, 0, 0}};
    syscall(SYS_rt_sigaction, signo, &action, nullptr, sizeof(KernelMask));
}

bool HasHandler(int signo)
{
    KernelSigaction current = {nullptr, {0, 0, 0, 0}};
    if (syscall(SYS_rt_sigaction, signo, nullptr, &current, sizeof(KernelMask)) != 0)
        return false;
    return current.handler != AsPointer(SIG_DFL) && current.handler != AsPointer(SIG_IGN);
}

} // namespace

// Every signal is blocked here but SIGCHLD, which no one sends a child that
// has no children; still no handler of the scheduler's may ever run on this
// stack with the scheduler's memory, so every handled signal goes back to
// its default before the mask is opened, as system's child does. Ignored
// ones stay ignored; SIGINT and SIGQUIT, which the scheduler ignores only
// because commands run, go to their default unless it had them ignored
// before. The library's own signals are left ignored, as system leaves
// them.
int ExecShellInChild(void* argument)
{
    const ShellChildSetup& setup = *static_cast<const ShellChildSetup*>(argument);
    for (int signo = 1; signo <= kLastSignal; ++signo) {
        if (signo == SIGKILL || signo == SIGSTOP)
            continue;
        if (signo >= kFirstLibrarySignal && signo < setup.first_application_realtime_signal) {
            SetDisposition(signo, SIG_IGN);
            continue;
        }
        bool to_default;
        if (signo == SIGINT)
            to_default = !setup.interrupt_was_ignored;
        else if (signo == SIGQUIT)
            to_default = !setup.quit_was_ignored;
        else
            to_default = HasHandler(signo);
        if (to_default)
            SetDisposition(signo, SIG_DFL);
    }
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &setup.command_mask, nullptr, sizeof(KernelMask));
    syscall(SYS_execve, "/bin/sh", setup.argv, setup.environment);
    // exit_group ends only this child: it shares the memory, not the
    // thread group. The C library's _exit would do the same, but a
    // sanitizer intercepts it.
    for (;;)
        syscall(SYS_exit_group, 127);
}
