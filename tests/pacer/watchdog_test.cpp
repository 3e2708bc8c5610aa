/*
 * Checks the liveness test of a watched command against real files and processes.
 * ReadIncrementFile parses a "counter;pid" line into a _command record, and WatchdogCheck compares
 * the counter in that file with file_inc_time_old, the value kept from the check before. A counter
 * that moved is reported OK and remembered; one that stands still is reported DEAD, and its
 * process gets SIGKILL only if it descends from the calling process. The tests therefore need both
 * a child of their own and a process outside their family.
 */
#include "memory_stream.h"
#include "child_process.h"
#include "pacer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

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

} // namespace
