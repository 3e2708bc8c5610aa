#include "memory_stream.h"
#include "child_process.h"
#include "pacer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The counter and pid are those left in the record after the call, also when the result is -1.
struct IncrementCase {
    const char* content;
    int result;
    long long counter;
    long pid;
};

TEST(ReadIncrementFile, AcceptsExactlyACounterAndAPositivePid)
{
    // A pid of 0 or below is rejected after both fields were stored, while a wrong number of
    // fields leaves them at 0, so only the result tells whether the record is valid. Numbers are
    // read up to the first character that is not a digit, "12abc" giving 12, and an empty counter
    // counts as 0. The counter 4294967295 is clamped to 2147483647 and does not wrap to -1.
    const IncrementCase cases[] = {
        {"17;1234\n", 1, 17, 1234},
        {"  17;1234", 1, 17, 1234},
        {"-5;99\n", 1, -5, 99},
        {"4294967295;7\n", 1, 2147483647, 7}, // read as 32-bit values
        {"12abc;7xyz\n", 1, 12, 7},
        {";7\n", 1, 0, 7},
        {"17;0\n", -1, 17, 0},
        {"17;-3\n", -1, 17, -3},
        {"17\n", -1, 0, 0},
        {"17;1234;\n", -1, 0, 0},
        {"17;1234;5\n", -1, 0, 0},
        {"", -1, 0, 0},
        {"\n17;1234\n", -1, 0, 0}, // only the first line counts
    };
    for (const IncrementCase& c : cases) {
        TempDir dir;
        // A new record for each row, so that values from one row cannot pass for the result of the
        // next.
        _command rec;
        rec.file_inc = dir.write("inc", c.content);
        MemoryStream out;
        EXPECT_EQ(ReadIncrementFile(rec.file_inc, &rec, out.stream()), c.result) << c.content;
        EXPECT_EQ(out.text(), "") << c.content;
        EXPECT_EQ(rec.file_inc_time, c.counter) << c.content;
        EXPECT_EQ(rec.file_pid, c.pid) << c.content;
    }
}

TEST(ReadIncrementFile, OnlyTheFirst99CharactersAreRead)
{
    TempDir dir;
    _command rec;
    // The pid field is cut inside its digits.
    rec.file_inc = dir.write("inc", "1;" + std::string(96, ' ') + "12345\n");
    MemoryStream out;
    EXPECT_EQ(ReadIncrementFile(rec.file_inc, &rec, out.stream()), 1);
    // "1;" and 96 spaces take 98 of the 99 characters, which leaves room for only the first digit
    // of 12345.
    EXPECT_EQ(rec.file_pid, 1);
}

TEST(ReadIncrementFile, MissingFileFailsWithAMessageOnTheSchedulersOutput)
{
    _command rec;
    rec.file_inc = "/nonexistent/inc";
    MemoryStream out;
    EXPECT_EQ(ReadIncrementFile(rec.file_inc, &rec, out.stream()), -1);
    EXPECT_EQ(out.text(), "Error opening file /nonexistent/inc\n");
}

// Each would hold the sweep or be no counter: a FIFO (here with a line
// waiting in it, which a reader that took it for a file would read), a
// directory, a device.
TEST(ReadIncrementFile, WhatIsNotARegularFileIsRefusedWithALine)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: neither this open nor the reader's waits.
    FileDescriptor held(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    const std::string line = "5;" + std::to_string(getpid()) + "\n";
    ASSERT_EQ(write(held.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const std::pair<std::string, const char*> cases[] = {
        {fifo, "a FIFO"},
        {dir.path(), "a directory"},
        {"/dev/null", "a character device"},
    };
    for (const auto& [path, kind] : cases) {
        _command rec;
        rec.file_inc = path;
        MemoryStream out;
        EXPECT_EQ(ReadIncrementFile(rec.file_inc, &rec, out.stream()), -1) << path;
        EXPECT_EQ(out.text(), "Not reading file " + path + ": it is not a regular file (" + kind + ")\n");
        EXPECT_EQ(rec.file_pid, 0) << path;
    }
}

// A child that sleeps until killed.
pid_t SpawnSleeper()
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit keeps the forked copy from going on with the tests.
        _exit(127);
    }
    return pid;
}

// A process that does not descend from us: the middle process exits and
// leaves its child to be adopted elsewhere.
pid_t SpawnStranger()
{
    // Only the middle process learns the grandchild's pid from fork, so it sends it back through
    // this pipe.
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t middle = fork();
    if (middle == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            // If sleep kept the write end open, the read below would not see the end of the pipe
            // should the middle process die without writing.
            close(fds[0]);
            close(fds[1]);
            execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        (void)!write(fds[1], &grandchild, sizeof grandchild);
        _exit(0);
    }
    // Closed before the read for the same reason: our own write end would keep the pipe open.
    close(fds[1]);
    pid_t stranger = -1;
    if (read(fds[0], &stranger, sizeof stranger) != sizeof stranger)
        stranger = -1;
    close(fds[0]);
    // Once the middle process is reaped it has exited, so the grandchild already has another
    // parent and the link to us is cut.
    waitpid(middle, nullptr, 0);
    return stranger;
}

// Builds the exact line WatchdogCheck prints. The colour is an ANSI code, 32 (green) for OK and 31
// (red) for DEAD, and 37 sets white again at the end.
std::string StatusLine(const char* verdict, int colour, const std::string& file, long long now, long long old,
                       long pid)
{
    return std::string(verdict) + "\x1b[0;0;" + std::to_string(colour) + "m--> " + file +
           " Alive File exist ...New:" + std::to_string(now) + " Old:" + std::to_string(old) +
           " PID:" + std::to_string(pid) + " \x1b[0;0;37m\n";
}

TEST(Watchdog, MovingCounterIsAliveAndStandingCounterKillsOurOwnChild)
{
    TempDir dir;
    const pid_t child = SpawnSleeper();
    ASSERT_GT(child, 0);
    _command rec;
    rec.file_inc = dir.file("inc");
    // No counter written here equals -1, so the first check sees 5 against -1 and reports a moving
    // counter.
    rec.file_inc_time_old = -1;

    dir.write("inc", "5;" + std::to_string(child) + "\n");
    MemoryStream first;
    WatchdogCheck(rec, first.stream());
    EXPECT_EQ(first.text(), StatusLine("File OK ", 32, rec.file_inc, 5, -1, child));
    EXPECT_EQ(rec.file_inc_time_old, 5);

    dir.write("inc", "6;" + std::to_string(child) + "\n");
    MemoryStream second;
    WatchdogCheck(rec, second.stream());
    EXPECT_EQ(second.text(), StatusLine("File OK ", 32, rec.file_inc, 6, 5, child));

    // The file is not rewritten, so this check finds 6 against the remembered 6.
    MemoryStream third;
    WatchdogCheck(rec, third.stream());
    EXPECT_EQ(third.text(), StatusLine("File DEAD ", 31, rec.file_inc, 6, 6, child));
    EXPECT_EQ(rec.file_inc_time_old, 6);

    int status = 0;
    // The child is still ours to reap, and its status shows that the signal ended it and not the
    // end of its 30 seconds.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Watchdog, StandingCounterOfAProcessThatIsNotOursKillsNothing)
{
    TempDir dir;
    const pid_t stranger = SpawnStranger();
    ASSERT_GT(stranger, 0);
    ASSERT_FALSE(IsDescendantOf(stranger, getpid()));
    _command rec;
    rec.file_inc = dir.write("inc", "9;" + std::to_string(stranger) + "\n");
    // Equal to the counter in the file, so the very first check already finds it standing.
    rec.file_inc_time_old = 9;

    MemoryStream out;
    WatchdogCheck(rec, out.stream());
    EXPECT_EQ(out.text(), StatusLine("File DEAD ", 31, rec.file_inc, 9, 9, stranger) +
                              "Not killing PID " + std::to_string(stranger) +
                              ": it is not one of the commands of this pacer\n");
    EXPECT_TRUE(ProcessExists(stranger));
    // The stranger is not our child, so it can be killed here but not waited for.
    kill(stranger, SIGKILL);
}

TEST(Watchdog, OwnPidAndUnreadableFilesAreNeverKilled)
{
    TempDir dir;
    // A process does not count as its own descendant, so a file naming the pacer's own pid cannot
    // make it kill itself.
    EXPECT_FALSE(IsDescendantOf(getpid(), getpid()));
    EXPECT_FALSE(IsDescendantOf(0, getpid()));
    EXPECT_FALSE(IsDescendantOf(-1, getpid()));

    _command rec;
    rec.file_inc = dir.write("inc", "3;0\n");
    rec.file_inc_time_old = 3;
    MemoryStream out;
    WatchdogCheck(rec, out.stream());
    // The counter stands at 3, but pid 0 makes the file invalid, so there is no verdict at all,
    // not even DEAD.
    EXPECT_EQ(out.text(), "");
}

// Gone, or a zombie that its new parent has not reaped yet.
bool Dead(pid_t pid)
{
    return !ProcessExists(pid);
}

// The processes of /proc that satisfy match, by their stat.
std::vector<pid_t> ProcessesWhere(const std::function<bool(const ProcStat&)>& match)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atol(entry->d_name));
        if (pid <= 0)
            continue;
        const std::optional<ProcStat> stat = ReadProcStat(pid);
        if (stat && stat->state != 'Z' && match(*stat))
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// Waits up to 20 s until done holds.
bool Eventually(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A supervised program run through the shell, as the table's commands are,
// in a process group of its own so that the test can find what is left of
// its family and kill it at the end, whatever pacer did.
struct Program {
    pid_t pid = -1;
    explicit Program(const std::string& script)
    {
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(pid, pid);
    }
    ~Program()
    {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // The members of its group still alive: its descendants that kept to
    // its session (setsid makes a group of its own), itself included.
    std::vector<pid_t> family() const
    {
        return ProcessesWhere([&](const ProcStat& stat) { return stat.group == pid; });
    }
};

// Kills the processes that a test leaves on purpose.
struct Survivors {
    std::vector<pid_t> pids;
    ~Survivors()
    {
        for (pid_t pid : pids)
            kill(pid, SIGKILL);
    }
};

// A standing counter kills the program and its descendants, children of
// children too, and leaves a child that started a session of its own.
TEST(Watchdog, AStandingCounterKillsTheProgramWithItsDescendantsButNotANewSession)
{
    TempDir dir;
    // A child, a child with a child of its own, a child in a new session;
    // then the shell becomes the program.
    Program program("sleep 60 & sh -c 'sleep 60 & exec sleep 60' & setsid sleep 60 >/dev/null 2>&1 & exec sleep 60");
    ASSERT_GT(program.pid, 0);
    Survivors survivors;
    // Set up once all five run sleep, the new session among them.
    const auto sleeping = [](pid_t pid) {
        const std::optional<ProcStat> stat = ReadProcStat(pid);
        return stat && stat->name == "sleep";
    };
    std::vector<pid_t> own_session;
    ASSERT_TRUE(Eventually([&] {
        // The program kept the test's session.
        own_session = ProcessesWhere(
            [&](const ProcStat& stat) { return stat.parent == program.pid && stat.session != getsid(0); });
        const std::vector<pid_t> family = program.family();
        return own_session.size() == 1 && sleeping(own_session[0]) && family.size() == 4 &&
               std::all_of(family.begin(), family.end(), sleeping);
    })) << "the program's family did not come together";
    survivors.pids = own_session;
    const std::vector<pid_t> family = program.family();

    _command rec;
    rec.file_inc = dir.write("inc", "7;" + std::to_string(program.pid) + "\n");
    rec.file_inc_time_old = 7;
    MemoryStream out;
    WatchdogCheck(rec, out.stream());
    EXPECT_EQ(out.text(), StatusLine("File DEAD ", 31, rec.file_inc, 7, 7, program.pid));

    int status = 0;
    ASSERT_EQ(waitpid(program.pid, &status, 0), program.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    for (pid_t member : family)
        EXPECT_TRUE(Eventually([&] { return Dead(member); })) << "descendant " << member << " outlived the kill";
    EXPECT_TRUE(ProcessExists(own_session[0])) << "the child in a session of its own was killed";
}

// A program that forks all the time while it is killed leaves no child: a
// child forked between the reading of /proc and the kill would otherwise
// escape to init.
TEST(Watchdog, AProgramThatKeepsForkingLeavesNoChildBehind)
{
    TempDir dir;
    Program program("while :; do sleep 60 & sleep 0.01; done");
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(Eventually([&] { return program.family().size() >= 6; }));

    _command rec;
    rec.file_inc = dir.write("inc", "7;" + std::to_string(program.pid) + "\n");
    rec.file_inc_time_old = 7;
    MemoryStream out;
    WatchdogCheck(rec, out.stream());
    int status = 0;
    ASSERT_EQ(waitpid(program.pid, &status, 0), program.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<pid_t> left;
    EXPECT_TRUE(Eventually([&] { return (left = program.family()).empty(); }))
        << left.size() << " of its children outlived the kill";
}

} // namespace
