// The scheduler's own system(3): a command must see exactly what it saw
// when the runner called system, and the scheduler must ignore SIGINT and
// SIGQUIT only while a command runs.
#include "proc_stat.h"
#include "shell_command.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A mask line ("SigBlk", "SigIgn") of what signalProbe wrote, as a number.
unsigned long long probedMask(const std::string& probed, const std::string& field)
{
    const size_t at = probed.find(field + ":");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << field << " in:\n" << probed;
        return 0;
    }
    return std::stoull(probed.substr(at + field.size() + 1), nullptr, 16);
}

bool maskHas(unsigned long long mask, int signo)
{
    return (mask >> (signo - 1)) & 1ULL;
}

enum class Disposition { atDefault, handled, ignored };

const char* describe(Disposition disposition)
{
    switch (disposition) {
    case Disposition::atDefault:
        return "at its default";
    case Disposition::handled:
        return "handled";
    case Disposition::ignored:
        return "ignored";
    }
    return "?";
}

// One signal's disposition for the length of a case, the old one put back.
class ScopedDisposition {
public:
    ScopedDisposition(int signo, Disposition disposition) : signo_(signo)
    {
        struct sigaction action {};
        action.sa_handler = disposition == Disposition::handled   ? recordSignal
                            : disposition == Disposition::ignored ? SIG_IGN
                                                                  : SIG_DFL;
        sigemptyset(&action.sa_mask);
        EXPECT_EQ(sigaction(signo, &action, &old_), 0) << strsignal(signo);
    }
    ~ScopedDisposition() { sigaction(signo_, &old_, nullptr); }
    ScopedDisposition(const ScopedDisposition&) = delete;
    ScopedDisposition& operator=(const ScopedDisposition&) = delete;

private:
    int signo_;
    struct sigaction old_ {};
};

// A command that runs until its gate file appears, started on a thread of
// its own; the constructor returns once the shell is up, so that the
// scheduler already ignores SIGINT and SIGQUIT for it.
class RunningCommand {
public:
    explicit RunningCommand(const TempDir& dir) : gate_(dir.file("gate"))
    {
        const std::string started = dir.file("started");
        thread_ = std::thread([this, started] {
            RunShellCommand(": > " + started + "; while [ ! -e " + gate_ + " ]; do sleep 0.01; done");
        });
        // Generous: a loaded machine, a sanitizer or an emulator may be slow
        // to start a shell, but one that never starts must end the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (access(started.c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the command running beside did not start";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~RunningCommand()
    {
        WriteWholeFile(gate_, "");
        thread_.join();
    }
    RunningCommand(const RunningCommand&) = delete;
    RunningCommand& operator=(const RunningCommand&) = delete;

private:
    std::string gate_;
    std::thread thread_;
};

// The command starts with what it would have had from system: what the
// scheduler catches at its default (its SIGPIPE handler included), what it
// ignores still ignored; and SIGINT and SIGQUIT, which the scheduler
// ignores only while commands run, ignored only if it had ignored them
// before. So a command started beside one already running, while the
// scheduler's own SIGINT and SIGQUIT are SIG_IGN whatever they were, sees
// the same as one started alone.
TEST(ShellCommand, TheCommandsDispositionsFollowTheSchedulersFromBeforeItsCommands)
{
    struct Case {
        int signo;
        Disposition scheduler;
        bool commandIgnores;
    };
    const Case cases[] = {
        {SIGINT, Disposition::handled, false},
        {SIGINT, Disposition::atDefault, false},
        {SIGINT, Disposition::ignored, true},
        {SIGQUIT, Disposition::handled, false},
        {SIGQUIT, Disposition::atDefault, false},
        {SIGQUIT, Disposition::ignored, true},
        {SIGPIPE, Disposition::handled, false},
        {SIGPIPE, Disposition::ignored, true},
        {SIGTERM, Disposition::handled, false},
        // The first signal past the C library's own, which stay ignored.
        {SIGRTMIN, Disposition::handled, false},
        {SIGRTMIN, Disposition::ignored, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string what = "signal " + std::to_string(c.signo) + " " + describe(c.scheduler);
        ScopedDisposition disposition(c.signo, c.scheduler);

        const std::string bySystem = dir.file("system");
        const std::string byRunner = dir.file("runner");
        ASSERT_EQ(std::system(signalProbe(bySystem).c_str()), 0) << what;
        ASSERT_EQ(RunShellCommand(signalProbe(byRunner)), 0) << what;
        const std::string alone = ReadWholeFile(byRunner);
        const unsigned long long ignoredAlone = probedMask(alone, "SigIgn");
        EXPECT_EQ(ignoredAlone, probedMask(ReadWholeFile(bySystem), "SigIgn")) << what << "\n" << alone;
        // For the real-time signals the comparison with system stands for
        // this one: under qemu the shell and what it execs are the build
        // machine's programs, for which the emulator numbers them otherwise.
        if (c.signo < 32) {
            EXPECT_EQ(maskHas(ignoredAlone, c.signo), c.commandIgnores) << what << "\n" << alone;
        }

        std::string beside;
        {
            RunningCommand other(dir);
            ASSERT_EQ(RunShellCommand(signalProbe(byRunner)), 0) << what;
            beside = ReadWholeFile(byRunner);
        }
        EXPECT_EQ(probedMask(beside, "SigIgn"), ignoredAlone) << what << ", beside another command\n" << beside;
    }
}

// Each runner thread has a mask of its own, and its command starts with
// that one: not the process's, not another runner's, and not the
// everything-blocked of the spawn.
TEST(ShellCommand, TheCommandGetsTheMaskOfTheThreadThatRanIt)
{
    const std::vector<int> masks[] = {{}, {SIGUSR2}, {SIGTERM, SIGHUP, SIGALRM}};
    const int runsEach = 5;
    TempDir dir;
    std::vector<std::thread> runners;
    for (size_t runner = 0; runner < std::size(masks); ++runner) {
        runners.emplace_back([&, runner] {
            sigset_t blocked;
            sigemptyset(&blocked);
            unsigned long long expected = 0;
            for (const int signo : masks[runner]) {
                sigaddset(&blocked, signo);
                expected |= 1ULL << (signo - 1);
            }
            pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
            for (int run = 0; run < runsEach; ++run) {
                const std::string probed = dir.file("runner" + std::to_string(runner) + "-" + std::to_string(run));
                EXPECT_EQ(RunShellCommand(signalProbe(probed)), 0);
                const std::string seen = ReadWholeFile(probed);
                EXPECT_EQ(probedMask(seen, "SigBlk"), expected) << "runner " << runner << "\n" << seen;
            }
        });
    }
    for (std::thread& runner : runners)
        runner.join();
}

// The commands' environment is the scheduler's less exactly the variables
// named: not one whose name only starts like one of them, nor one that
// holds such an assignment in its value.
TEST(ShellCommand, OnlyTheHiddenVariablesAreLeftOutOfTheCommandsEnvironment)
{
    struct Case {
        const char* name;
        const char* value;
        bool hidden;
    };
    const Case cases[] = {
        {"PACER_HIDDEN", "1", true},
        {"PACER_ALSO_HIDDEN", "", true},
        {"PACER_HIDDEN_NOT", "2", false},
        {"PACER_HIDDE", "3", false},
        {"PACER_KEPT", "PACER_HIDDEN=4", false},
    };
    const char* const hiddenNames[] = {"PACER_HIDDEN", "PACER_ALSO_HIDDEN"};
    TempDir dir;
    const std::string seen = dir.file("environment");

    for (const Case& c : cases)
        setenv(c.name, c.value, 1);
    std::vector<char*> commands = EnvironmentWithout(hiddenNames);
    const int status = RunShellCommand("env > " + seen, commands.data());
    commands.clear();
    for (const Case& c : cases)
        unsetenv(c.name);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::string environment = "\n";
    environment += ReadWholeFile(seen);
    for (const Case& c : cases) {
        const std::string name = std::string("\n") + c.name + "=";
        if (c.hidden)
            EXPECT_EQ(environment.find(name), std::string::npos) << c.name << " in:" << environment;
        else
            EXPECT_NE(environment.find(name + c.value + "\n"), std::string::npos) << c.name << " in:" << environment;
    }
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
    // thread has its mask back from the spawn's blocking of every signal:
    // what is counted is the end of the command.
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
