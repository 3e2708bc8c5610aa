#include "shell_command.h"
#include "shell_child.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

extern char** environ;

// The C library's clone wrapper under the name it exports beside clone,
// which is an alias of it. ThreadSanitizer's runtime replaces clone with
// one made for fork-like children: it takes the runtime's locks in the
// parent, as for the fork that hung a hundred runners, and runs its own
// code in the child first, which here shares the parent's memory and
// would remake the parent's sanitizer state. __clone reaches no
// interceptor in any build.
extern "C" int __clone(int (*child_main)(void*), void* stack_top, int flags, void* argument, ...);

namespace {

// While any command runs the scheduler ignores SIGINT and SIGQUIT, as
// system does; the dispositions found before the first of the running
// commands came back after the last.
std::mutex ignoring_mutex;
int running_commands = 0;
struct sigaction saved_interrupt;
struct sigaction saved_quit;

void StartIgnoring(bool& interrupt_was_ignored, bool& quit_was_ignored)
{
    std::lock_guard<std::mutex> lock(ignoring_mutex);
    if (running_commands++ == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &saved_interrupt);
        sigaction(SIGQUIT, &ignore, &saved_quit);
    }
    interrupt_was_ignored = saved_interrupt.sa_handler == SIG_IGN;
    quit_was_ignored = saved_quit.sa_handler == SIG_IGN;
}

void StopIgnoring()
{
    std::lock_guard<std::mutex> lock(ignoring_mutex);
    if (--running_commands == 0) {
        sigaction(SIGINT, &saved_interrupt, nullptr);
        sigaction(SIGQUIT, &saved_quit, nullptr);
    }
}

void SetThreadMask(int how, const KernelMask* mask, KernelMask* old)
{
    syscall(SYS_rt_sigprocmask, how, mask, old, sizeof(KernelMask));
}

// The child shares this process's memory (CLONE_VM) and this thread is
// suspended until it has exec'd or exited (CLONE_VFORK), as with vfork; so
// it runs on a stack borrowed from this frame, which nothing uses until
// clone returns. No stack is mapped and unmapped for it: the unmapping's
// TLB shootdown across every CPU a hundred runners ran on was the largest
// part of the scheduler's own CPU per start, and is why the child is not
// made by posix_spawn, as system makes it. Not by vfork either: its child
// goes on in this function, built with the sanitizers' checks in those
// builds, and ThreadSanitizer makes vfork a fork. The child's function
// (shell_child.cpp) is the same code in every build.
pid_t SpawnShell(ShellChildSetup& setup)
{
    // The child needs a small frame and the C library's syscall stub, well
    // under a kilobyte; 16 KiB leave room besides for the dynamic linker's
    // lazy binding of that stub, whose trampoline saves the vector
    // registers with xsave (several kilobytes where AVX-512 or AMX state is
    // enabled). Running off the bottom would overwrite this thread's live
    // frames below, with no guard page to stop it. Aligned for either ABI
    // (16 bytes on x86-64, 8 on ARM); both stacks grow down, so the child
    // starts at the top.
    alignas(16) char child_stack[16 * 1024];
    return __clone(ExecShellInChild, child_stack + sizeof child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                   &setup);
}

} // namespace

int RunShellCommand(const std::string& line, char* const* environment)
{
    bool interrupt_was_ignored = false;
    bool quit_was_ignored = false;
    StartIgnoring(interrupt_was_ignored, quit_was_ignored);

    // Every signal is blocked across the clone, the library's own too, so
    // that no handler of the scheduler's runs in the child; the command gets
    // this thread's mask as it was. SIGCHLD excepted, where system blocks it
    // until the shell has ended: the scheduler catches it nowhere, so
    // unblocked at its default it is dropped as the shell ends, while
    // blocked it would be queued for the process and wake another runner,
    // asleep between its runs, only to be discarded there.
    const KernelMask all_but_child = ~(KernelMask(1) << (SIGCHLD - 1));
    KernelMask command_mask = 0;
    SetThreadMask(SIG_BLOCK, &all_but_child, &command_mask);

    char sh[] = "sh";
    char dash_c[] = "-c";
    // execve's argv is not const for C's sake, but the kernel only copies
    // the strings: the command line is passed as it is, not copied first.
    char* const argv[] = {sh, dash_c, const_cast<char*>(line.c_str()), nullptr};
    ShellChildSetup setup{};
    setup.argv = argv;
    setup.environment = environment != nullptr ? environment : environ;
    setup.command_mask = command_mask;
    setup.first_application_realtime_signal = SIGRTMIN;
    setup.interrupt_was_ignored = interrupt_was_ignored;
    setup.quit_was_ignored = quit_was_ignored;
    const pid_t child = SpawnShell(setup);
    const int spawn_errno = errno;
    SetThreadMask(SIG_SETMASK, &command_mask, nullptr);

    int status = -1;
    if (child > 0) {
        while (waitpid(child, &status, 0) == -1) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    StopIgnoring();
    if (child < 0)
        errno = spawn_errno;
    return status;
}

std::vector<char*> EnvironmentWithout(std::span<const char* const> names)
{
    std::vector<char*> kept;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool hidden = false;
        for (const char* name : names) {
            const size_t length = strlen(name);
            if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
                hidden = true;
        }
        if (!hidden)
            kept.push_back(*entry);
    }
    kept.push_back(nullptr);
    return kept;
}
