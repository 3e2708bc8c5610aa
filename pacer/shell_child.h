// The child side of RunShellCommand: what runs between clone and the exec
// of the shell, in a child that shares the scheduler's memory and thread
// pointer. It is built without sanitizer instrumentation and reaches the
// kernel only through syscall(2), so that nothing in it touches a
// sanitizer's state (or the C library's) that belongs to the thread the
// scheduler suspended for it.
#ifndef PACER_SHELL_CHILD_H
#define PACER_SHELL_CHILD_H

#include <cstdint>

// The kernel's signal mask, one bit per signal, as rt_sigprocmask takes it
// on x86-64 and 32-bit ARM alike. The C library's calls keep its own
// real-time signals out of every mask; the kernel's do not.
using KernelMask = std::uint64_t;

// Everything the child needs, prepared by the parent: the child calls no
// library function that could compute it.
struct ShellChildSetup {
    char* const* argv;
    char* const* environment;
    // The calling thread's mask before it blocked everything for the spawn.
    KernelMask command_mask;
    // SIGRTMIN: the signals from 32 below it are the C library's own.
    int first_application_realtime_signal;
    // As StartIgnoring found them: SIGINT and SIGQUIT stay ignored for the
    // command only if the scheduler had them ignored before its commands.
    bool interrupt_was_ignored;
    bool quit_was_ignored;
};

// The child's function for clone; setup points at a ShellChildSetup. Sets
// the command's dispositions and mask and execs /bin/sh; never returns, and
// exits with status 127 if the exec fails.
int ExecShellInChild(void* setup);

#endif
