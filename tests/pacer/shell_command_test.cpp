// The scheduler's own system(3): a command must see exactly what it saw
// when the runner called system, and the scheduler must ignore SIGINT and
// SIGQUIT only while a command runs.
#include "proc_stat.h"
#include "shell_command.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

void recordSignal(int) {}

// Sets up a signal state with something of every kind, as the scheduler's
// is: a handled SIGINT, a handled and an ignored other signal, and a
// blocked one; restores the old state at the end.
class SignalState {
public:
    SignalState()
    {
        struct sigaction handled {};
        handled.sa_handler = recordSignal;
        sigemptyset(&handled.sa_mask);
        struct sigaction ignored {};
        ignored.sa_handler = SIG_IGN;
        sigemptyset(&ignored.sa_mask);
        sigaction(SIGINT, &handled, &oldInterrupt);
        sigaction(SIGUSR1, &handled, &oldUser1);
        sigaction(SIGHUP, &ignored, &oldHangup);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
    }
    ~SignalState()
    {
        sigaction(SIGINT, &oldInterrupt, nullptr);
        sigaction(SIGUSR1, &oldUser1, nullptr);
        sigaction(SIGHUP, &oldHangup, nullptr);
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    }
    SignalState(const SignalState&) = delete;
    SignalState& operator=(const SignalState&) = delete;

private:
    struct sigaction oldInterrupt {};
    struct sigaction oldUser1 {};
    struct sigaction oldHangup {};
    sigset_t oldMask{};
};

// What a command sees: a program that the shell execs at once reports the
// signal state it was given (blocked, ignored, caught), which the shell's
// own would not show, since the shell changes its mask while it waits for
// a child; and the shell itself reports its name and arguments, its
// environment, and its parent's (the scheduler's) dispositions while it
// runs. Not the parent's mask: the spawning thread blocks everything until
// the exec and may not have unblocked yet when the shell looks.
std::string signalProbe(const std::string& output)
{
    return "exec grep -E '^Sig(Blk|Ign|Cgt)' /proc/self/status > " + output;
}

std::string shellProbe(const std::string& output)
{
    return "{ echo \"$0 $# $*\"; grep -E '^Sig(Ign|Cgt)' /proc/$PPID/status; env | sort; } > " + output;
}

TEST(ShellCommand, TheCommandSeesWhatSystemGaveIt)
{
    TempDir dir;
    setenv("PACER_SHELL_TEST", "a value with spaces", 1);
    SignalState state;

    for (const auto probe : {signalProbe, shellProbe}) {
        const int bySystem = std::system(probe(dir.file("system")).c_str());
        const int byRunner = RunShellCommand(probe(dir.file("runner")));

        EXPECT_EQ(byRunner, bySystem);
        const std::string seen = ReadWholeFile(dir.file("runner"));
        EXPECT_NE(seen.find(probe == shellProbe ? "PACER_SHELL_TEST=a value with spaces" : "SigBlk:"),
                  std::string::npos)
            << seen;
        EXPECT_EQ(seen, ReadWholeFile(dir.file("system")));
    }
    unsetenv("PACER_SHELL_TEST");
}

TEST(ShellCommand, ReturnsTheShellsWaitStatus)
{
    struct Case {
        const char* line;
        bool exited;
        int code;  // exit status, or signal
    };
    const Case cases[] = {
        {"true", true, 0},
        {"exit 3", true, 3},
        {"no-such-command-anywhere 2>/dev/null", true, 127},
        {"kill -TERM $$", false, SIGTERM},
    };
    for (const Case& c : cases) {
        const int status = RunShellCommand(c.line);
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(status)) << c.line << ": " << status;
            EXPECT_EQ(WEXITSTATUS(status), c.code) << c.line;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.line << ": " << status;
            EXPECT_EQ(WTERMSIG(status), c.code) << c.line;
        }
    }
}

// While two commands overlap, SIGINT stays ignored until the last ends,
// and then the scheduler's handler is back.
TEST(ShellCommand, SigintIsIgnoredWhileAnyCommandRunsAndRestoredAfter)
{
    TempDir dir;
    SignalState state;
    const std::string gate = dir.file("gate");
    std::thread longer([&] { RunShellCommand("while [ ! -e " + gate + " ]; do sleep 0.01; done"); });

    // The other command runs and ends while the first one still waits.
    const std::string seen = dir.file("seen");
    RunShellCommand("grep -E '^SigIgn' /proc/$PPID/status > " + seen);
    struct sigaction during {};
    sigaction(SIGINT, nullptr, &during);

    WriteWholeFile(gate, "");
    longer.join();
    struct sigaction after {};
    sigaction(SIGINT, nullptr, &after);

    EXPECT_EQ(during.sa_handler, SIG_IGN);
    EXPECT_EQ(after.sa_handler, &recordSignal);
    // SigIgn is a hexadecimal mask; SIGINT is bit 1.
    const std::string line = ReadWholeFile(seen);
    ASSERT_GT(line.size(), 8u) << line;
    const unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_TRUE(mask & (1ULL << (SIGINT - 1))) << line;
}

// A thread's count of voluntary context switches, from /proc.
long VoluntarySwitches(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// The other runners sleep between their runs. The end of one runner's
// command must not wake them: a SIGCHLD that the waiting runner blocked
// would be handed to one of them, only to be discarded there.
TEST(ShellCommand, TheEndOfACommandWakesNoOtherThread)
{
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::atomic<pid_t> sleeperTid{0};
    std::thread sleeper([&] {
        sleeperTid = static_cast<pid_t>(syscall(SYS_gettid));
        char byte;
        while (read(gate[0], &byte, 1) == -1 && errno == EINTR) {
        }
    });
    const auto asleep = [&] {
        const std::optional<ProcStat> stat = ReadProcStat(sleeperTid);
        return stat && stat->state == 'S';
    };
    while (sleeperTid == 0 || !asleep())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long before = VoluntarySwitches(sleeperTid);
    // A blocked SIGCHLD wakes the sleeper once per run; a sanitizer's own
    // work may wake it once or twice.
    const int runs = 20;

    // The shell outlives the spawn, so that it ends after the spawning
    // thread has its mask back even where the C library's posix_spawn
    // blocks every signal across the spawn.
    for (int run = 0; run < runs; ++run)
        EXPECT_EQ(RunShellCommand("sleep 0.02"), 0);
    const long after = VoluntarySwitches(sleeperTid);

    ASSERT_EQ(write(gate[1], "x", 1), 1);
    sleeper.join();
    close(gate[0]);
    close(gate[1]);
    ASSERT_GE(before, 0);
    EXPECT_LT(after - before, runs / 4);
}

}  // namespace
