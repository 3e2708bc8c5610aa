// The child-process core the tests and the benchmarks share: what the child
// starts with, what a failed start says, and that killing takes the group.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "child_spawn.h"
#include "file_handles.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace {

// A file for a child's output, close-on-exec in the test itself.
FileDescriptor openOutput(const std::string& path)
{
    FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // A failed open is recorded as a non-fatal failure and the invalid descriptor is still
    // returned, so callers check valid() before handing it to a child.
    if (!fd.valid())
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return fd;
}

// Runs argv with standard output into a file of dir and waits for its end;
// the output, or a failure.
struct FinishedRun {
    std::string out;
    std::optional<int> status;
};

// The status stays empty when the file cannot be opened or the child cannot be started. Those
// failures do not stop the calling test, so callers assert on the status before dereferencing it.
FinishedRun runToFile(const TempDir& dir, const std::vector<std::string>& argv, const SpawnOptions& options = {})
{
    FinishedRun run;
    const std::string outPath = dir.file("out");
    const FileDescriptor out = openOutput(outPath);
    if (!out.valid())
        return run;
    SpawnedChild child;
    std::string error;
    if (!child.start(argv, out.get(), STDERR_FILENO, options, error)) {
        ADD_FAILURE() << error;
        return run;
    }
    // The wait comes before the read: only once the child has ended is its output sure to be
    // complete.
    run.status = child.waitEnded(kChildTimeout);
    run.out = ReadWholeFile(outPath);
    return run;
}

// The set of a process's open descriptors.
std::set<int> openDescriptors(pid_t pid)
{
    std::set<int> fds;
    // Each entry of this directory is named by its descriptor number, so the names convert
    // straight to integers. The set lets a test compare the whole table at once, which shows both
    // missing and surplus descriptors.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
}

// A mask line of /proc/PID/status ("SigBlk", "SigIgn") as a number.
unsigned long long statusMask(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The name must stand at the start of the line with its colon. What follows is a tab, which
    // stoull skips, and hexadecimal digits: a mask holding only SIGTERM reads 0000000000004000.
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    ADD_FAILURE() << "no " << field << " in /proc/" << pid << "/status";
    // All bits set, so that a missing field cannot pass a check that expects an empty mask or a
    // clear bit.
    return ~0ULL;
}

// Signal n is bit n - 1, as numbering starts at 1: SIGTERM, 15, is bit 14, or 0x4000. A signo of 0
// would give an invalid shift.
bool maskHas(unsigned long long mask, int signo)
{
    return (mask >> (signo - 1)) & 1ULL;
}

// Waits until path holds a whole line; its text, or empty after the time-out.
std::string awaitLine(const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = ReadWholeFile(path);
        const auto nl = text.find('\n');
        // Text without a newline may be only half written, such as the first digits of a process
        // id, so it is read again on the next round.
        if (nl != std::string::npos)
            return text.substr(0, nl);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

}  // namespace

TEST(SpawnedChild, AProgramThatCannotBeExecutedIsAFailedStartNamingIt)
{
    const std::string missing = "/nonexistent/valdor-no-such-program";
    SpawnedChild child;
    std::string error;
    EXPECT_FALSE(child.start({missing, "x"}, STDOUT_FILENO, STDERR_FILENO, {}, error));
    EXPECT_FALSE(child.started());
    EXPECT_FALSE(child.running());
    // A start that failed leaves no end status either, so a caller cannot mistake it for a program
    // that ran and exited.
    EXPECT_FALSE(child.endStatus());
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
}

TEST(SpawnedChild, StandardInputIsDevNullAndOutputGoesWhereAsked)
{
    TempDir dir;
    // After -c and its script, sh takes the next words as $0 and $1, so the echo shows that the
    // arguments arrive complete and in order. With /dev/null as input, read meets the end at once
    // and the script prints eof.
    const FinishedRun run = runToFile(
        dir, {"/bin/sh", "-c", "if read line; then echo got; else echo eof; fi; echo \"$0 $1\"", "zero", "one"});
    ASSERT_TRUE(run.status);
    EXPECT_EQ(DescribeWaitStatus(*run.status), "exit status 0");
    EXPECT_EQ(run.out, "eof\nzero one\n");
}

TEST(SpawnedChild, ExtraVariablesAreAddedOrReplaceTheInheritedOnes)
{
    ASSERT_EQ(setenv("VALDOR_SPAWN_PROBE", "inherited", 1), 0);
    ASSERT_EQ(setenv("VALDOR_SPAWN_KEPT", "kept", 1), 0);
    TempDir dir;
    SpawnOptions options;
    // One name is in both environments, one only in the parent's and one only here, which covers
    // replacing, keeping and adding in a single run.
    options.env = {"VALDOR_SPAWN_PROBE=added", "VALDOR_SPAWN_NEW=new"};
    const std::string script = "echo \"$VALDOR_SPAWN_PROBE $VALDOR_SPAWN_KEPT $VALDOR_SPAWN_NEW\";"
                               " env | grep -c '^VALDOR_SPAWN_PROBE='";
    const FinishedRun run = runToFile(dir, {"/bin/sh", "-c", script}, options);
    // Unset before the assertion below, which returns on failure and would leave the variables to
    // later tests in this process.
    unsetenv("VALDOR_SPAWN_PROBE");
    unsetenv("VALDOR_SPAWN_KEPT");
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.out, "added kept new\n1\n");
}

TEST(SpawnedChild, StartsWithNoSignalBlockedAndTheStopSignalsAtTheirDefaults)
{
    // What a test runner or a shell may have done to the parent.
    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    // A blocked mask and ignored signals both pass through fork and exec, so the child would show
    // them unless the start resets them.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    struct sigaction ignore{}, previous[4];
    ignore.sa_handler = SIG_IGN;
    const int stopSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(sigaction(stopSignals[i], &ignore, &previous[i]), 0);

    SpawnedChild child;
    std::string error;
    // The result is only stored here. Asserting at once could return with the signals still
    // ignored and blocked in the test process, so the assertion waits until both are restored.
    const bool started = child.start({"/bin/sleep", "100"}, STDOUT_FILENO, STDERR_FILENO, {}, error);

    for (int i = 0; i < 4; i++)
        sigaction(stopSignals[i], &previous[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ASSERT_TRUE(started) << error;

    // The blocked mask must be empty as a whole, while the ignored mask is checked only for the
    // four signals set above.
    EXPECT_EQ(statusMask(child.pid(), "SigBlk"), 0u);
    const unsigned long long ignored = statusMask(child.pid(), "SigIgn");
    for (int signo : stopSignals)
        EXPECT_FALSE(maskHas(ignored, signo)) << "signal " << signo << " ignored";
    // Its own process group.
    EXPECT_EQ(getpgid(child.pid()), child.pid());
}

// Whether pid runs name and has got as far as sleeping, within 10 s.
bool sleepsAs(pid_t pid, const std::string& name)
{
    for (int tries = 0; tries < 1000; tries++) {
        // Before exec the new process still bears its parent's name, so the name shows that exec
        // has happened and state S that the program has reached a sleep. An unreadable stat just
        // counts as another try.
        const std::optional<ProcStat> stat = ReadProcStat(pid);
        if (stat && stat->name == name && stat->state == 'S')
            return true;
        usleep(10000);
    }
    return false;
}

TEST(SpawnedChild, OccupiedDescriptorsLeaveNothingOpenAboveThem)
{
    // A descriptor the parent forgot to mark close-on-exec.
    FileDescriptor leaked(open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaked.valid());
    // dup2 does not carry close-on-exec over to the copy, so 40 would survive exec if the start
    // did nothing about it. It lies well above the 20 asked for below.
    FileDescriptor high(dup2(leaked.get(), 40));
    ASSERT_EQ(high.get(), 40);

    SpawnOptions options;
    options.occupyFdsUpTo = 20;
    SpawnedChild child;
    std::string error;
    ASSERT_TRUE(child.start({"/bin/sleep", "100"}, STDOUT_FILENO, STDERR_FILENO, options, error)) << error;
    // sleep opens its locale files on the way in: look once it sleeps.
    ASSERT_TRUE(sleepsAs(child.pid(), "sleep"));

    // The bound is inclusive: 0 to 20 makes 21 descriptors, with the standard streams among them
    // and 40 absent.
    std::set<int> expected;
    for (int fd = 0; fd <= 20; fd++)
        expected.insert(fd);
    EXPECT_EQ(openDescriptors(child.pid()), expected);
    rlimit limit{};
    // With a null new limit, prlimit only reads the limits of the other process.
    ASSERT_EQ(prlimit(child.pid(), RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
    EXPECT_GT(limit.rlim_cur, static_cast<rlim_t>(FD_SETSIZE));
}

TEST(SpawnedChild, TheFileLimitIsTheChildsSoftLimit)
{
    SpawnOptions options;
    options.fileLimit = 32;
    SpawnedChild child;
    std::string error;
    ASSERT_TRUE(child.start({"/bin/sleep", "100"}, STDOUT_FILENO, STDERR_FILENO, options, error)) << error;
    rlimit limit{};
    ASSERT_EQ(prlimit(child.pid(), RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
    EXPECT_EQ(limit.rlim_cur, 32u);
}

TEST(SpawnedChild, KillTakesTheWholeGroupAndReaps)
{
    TempDir dir;
    const std::string outPath = dir.file("out");
    const FileDescriptor out = openOutput(outPath);
    ASSERT_TRUE(out.valid());
    SpawnedChild child;
    std::string error;
    // Both streams into the file: a grandchild that survived on the test's
    // standard error would keep ctest waiting for the end of it.
    ASSERT_TRUE(child.start({"/bin/sh", "-c", "/bin/sleep 1000 & echo $!; wait"}, out.get(), out.get(), {}, error))
        << error;
    // The shell prints $! after it has forked the sleep, so a whole line means the grandchild
    // exists. The wait in the script keeps the shell itself alive until the kill.
    const std::string line = awaitLine(outPath);
    ASSERT_FALSE(line.empty());
    const pid_t grandchild = std::stoi(line);
    ASSERT_TRUE(ProcessExists(grandchild));

    child.kill();
    // No wait is called in between: kill() itself must have collected the status.
    ASSERT_TRUE(child.endStatus());
    EXPECT_EQ(DescribeWaitStatus(*child.endStatus()), "killed by signal 9");
    EXPECT_FALSE(child.running());
    // The grandchild is not this process's child and cannot be waited for here. Its end is
    // collected elsewhere, in its own time, hence the polling.
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
    while (ProcessExists(grandchild) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ProcessExists(grandchild));
    // A survivor would otherwise sleep on for up to 1000 seconds after the test.
    if (ProcessExists(grandchild))
        ::kill(grandchild, SIGKILL);
}

TEST(SpawnedChild, SignalUntilEndedGivesTheStatusOrNothingWhileItRuns)
{
    SpawnedChild sleeper;
    std::string error;
    ASSERT_TRUE(sleeper.start({"/bin/sleep", "100"}, STDOUT_FILENO, STDERR_FILENO, {}, error)) << error;
    const std::optional<int> status =
        sleeper.signalUntilEnded(SIGTERM, std::chrono::milliseconds(50), kChildTimeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(DescribeWaitStatus(*status), "killed by signal 15");

    TempDir dir;
    const std::string outPath = dir.file("out");
    const FileDescriptor out = openOutput(outPath);
    ASSERT_TRUE(out.valid());
    SpawnedChild deaf;
    // An ignored signal stays ignored across exec.
    ASSERT_TRUE(deaf.start({"/bin/sh", "-c", "trap '' USR1; echo ready; exec /bin/sleep 100"}, out.get(),
                           STDERR_FILENO, {}, error))
        << error;
    // Until the trap is set, SIGUSR1 would end the shell by its default action, so the signalling
    // starts only after "ready". The exec then keeps the same process id for sleep.
    ASSERT_EQ(awaitLine(outPath), "ready");
    EXPECT_FALSE(deaf.signalUntilEnded(SIGUSR1, std::chrono::milliseconds(20), std::chrono::milliseconds(200)));
    EXPECT_TRUE(deaf.running());
    // SIGKILL cannot be ignored, so it ends even this child.
    deaf.kill();
    ASSERT_TRUE(deaf.endStatus());
    EXPECT_EQ(DescribeWaitStatus(*deaf.endStatus()), "killed by signal 9");
}

TEST(SpawnedChild, AnExitCodeIsDescribed)
{
    TempDir dir;
    const FinishedRun run = runToFile(dir, {"/bin/sh", "-c", "exit 3"});
    ASSERT_TRUE(run.status);
    // The raw wait status keeps the exit code in its second byte, 3 as 768, so this shows that the
    // code is extracted and not printed raw.
    EXPECT_EQ(DescribeWaitStatus(*run.status), "exit status 3");
}

TEST(ChildProcess, ConstructingWithAProgramThatCannotBeExecutedThrowsNamingIt)
{
    const std::string missing = "/nonexistent/valdor-no-such-program";
    try {
        ChildProcess process(missing, {});
        // Reached only if the constructor did not throw. An exception of another type passes the
        // handler and fails the test through gtest.
        ADD_FAILURE() << "started " << missing;
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    // The same failure through start() on a default-constructed object comes back as false and a
    // text, without an exception.
    ChildProcess process;
    EXPECT_FALSE(process.start(missing, {}));
    EXPECT_NE(process.startError().find(missing), std::string::npos) << process.startError();
}
