#include "shell_command.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

extern char** environ;

// ThreadSanitizer turns vfork into fork, which in a process of a hundred
// threads forking at once can hang in its own locks; there the shell is
// spawned as system spawns it. The command sees the same either way.
#if defined(__SANITIZE_THREAD__)
#define PACER_SPAWN_AS_SYSTEM 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PACER_SPAWN_AS_SYSTEM 1
#endif
#endif

namespace {

// The environment less what HideFromCommands named; empty until then. The
// strings are the process's own, which nothing changes while commands run.
std::vector<char*> command_environment;

char** CommandEnvironment()
{
    return command_environment.empty() ? environ : command_environment.data();
}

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

// The kernel's signal mask, one bit per signal. The C library's calls keep
// its own two real-time signals out of every mask; the kernel's do not.
using KernelMask = std::uint64_t;

void SetThreadMask(int how, const KernelMask* mask, KernelMask* old)
{
    syscall(SYS_rt_sigprocmask, how, mask, old, sizeof(KernelMask));
}

// The C library's own signals (thread cancellation and set*id among
// threads), which its sigaction refuses. system's child leaves them
// ignored for the command, so this one does too.
[[maybe_unused]] void IgnoreLibrarySignal(int signo)
{
    // Only the handler is set; every other field, whatever the kernel's
    // layout, is zero.
    struct {
        void* handler;
        unsigned long rest[4];
    } ignore = {reinterpret_cast<void*>(SIG_IGN), {0, 0, 0, 0}};
    syscall(SYS_rt_sigaction, signo, &ignore, nullptr, sizeof(KernelMask));
}

// The child of vfork shares the scheduler's memory until execve, with every
// signal blocked: it may only change its own signal state (its dispositions
// are its own copy) and exec. A handler of the scheduler's must not run in
// it, so every handled signal goes back to its default; ignored ones stay
// ignored, but SIGINT and SIGQUIT only if the scheduler had them ignored
// before its commands ran.
[[noreturn, maybe_unused]] void ExecShell(char* const argv[], const KernelMask& command_mask, bool interrupt_was_ignored,
                            bool quit_was_ignored)
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) {
        if (signo == SIGKILL || signo == SIGSTOP)
            continue;
        bool to_default;
        if (signo == SIGINT)
            to_default = !interrupt_was_ignored;
        else if (signo == SIGQUIT)
            to_default = !quit_was_ignored;
        else {
            struct sigaction current;
            if (sigaction(signo, nullptr, &current) != 0) {
                IgnoreLibrarySignal(signo);
                continue;
            }
            to_default = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        }
        if (to_default)
            sigaction(signo, &default_action, nullptr);
    }
    SetThreadMask(SIG_SETMASK, &command_mask, nullptr);
    execve("/bin/sh", argv, CommandEnvironment());
    _exit(127);
}

#ifndef PACER_SPAWN_AS_SYSTEM
pid_t SpawnShell(char* const argv[], const KernelMask& command_mask, bool interrupt_was_ignored,
                 bool quit_was_ignored)
{
    const pid_t child = vfork();
    if (child == 0)
        ExecShell(argv, command_mask, interrupt_was_ignored, quit_was_ignored);
    return child;
}
#else
pid_t SpawnShell(char* const argv[], const KernelMask& command_mask, bool interrupt_was_ignored,
                 bool quit_was_ignored)
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int signo = 1; signo < NSIG; ++signo)
        if (command_mask & (KernelMask(1) << (signo - 1)))
            sigaddset(&mask, signo);
    sigset_t to_default;
    sigemptyset(&to_default);
    if (!interrupt_was_ignored)
        sigaddset(&to_default, SIGINT);
    if (!quit_was_ignored)
        sigaddset(&to_default, SIGQUIT);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setsigdefault(&attributes, &to_default);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int rc = posix_spawn(&child, "/bin/sh", nullptr, &attributes, argv, CommandEnvironment());
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return child;
}
#endif

} // namespace

int RunShellCommand(const std::string& line)
{
    bool interrupt_was_ignored = false;
    bool quit_was_ignored = false;
    StartIgnoring(interrupt_was_ignored, quit_was_ignored);

    // Every signal is blocked across vfork, the library's own too, so that
    // no handler of the scheduler's runs in the child; the command gets this
    // thread's mask as it was. SIGCHLD excepted, where system blocks it
    // until the shell has ended: the scheduler catches it nowhere, so
    // unblocked at its default it is dropped as the shell ends, while
    // blocked it would be queued for the process and wake another runner,
    // asleep between its runs, only to be discarded there.
    const KernelMask all_but_child = ~(KernelMask(1) << (SIGCHLD - 1));
    KernelMask command_mask = 0;
    SetThreadMask(SIG_BLOCK, &all_but_child, &command_mask);

    std::string text = line;
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* const argv[] = {sh, dash_c, text.data(), nullptr};
    const pid_t child = SpawnShell(argv, command_mask, interrupt_was_ignored, quit_was_ignored);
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

void HideFromCommands(std::span<const char* const> names)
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
    command_environment = std::move(kept);
}
