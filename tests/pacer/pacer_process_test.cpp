// The built pacer as a black box: its output lines, their timing and its
// exit status on small tables.
#include "child_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::vector<std::string> Texts(const std::vector<OutputLine>& lines)
{
    std::vector<std::string> texts;
    for (const OutputLine& l : lines)
        texts.push_back(l.text);
    return texts;
}

// Arrival times of the lines that contain needle.
std::vector<Clock::time_point> TimesOf(const std::vector<OutputLine>& lines, const std::string& needle)
{
    std::vector<Clock::time_point> times;
    for (const OutputLine& l : lines)
        if (l.text.find(needle) != std::string::npos)
            times.push_back(l.at);
    return times;
}

void ExpectCleanExit(ChildProcess& pacer)
{
    const auto status = pacer.interruptUntilExit(20s);
    ASSERT_TRUE(status.has_value()) << "pacer did not end on SIGINT";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // The reader may take in the last lines well after the exit: wait for
    // the end of the output.
    pacer.waitFor([] { return false; }, 10s);
    const auto lines = pacer.stdoutLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "Uvolnuji Prostredky");
}

TEST(PacerProcess, EchoesTheTableAndCountsItsActiveCommands)
{
    TempDir dir;
    const std::string long_command = "echo " + std::string(400, 'L');
    const std::string table = dir.write("pacertab",
                                        "# period;command;log;increment file\r\n"
                                        "100;true;0\r\n"
                                        "\r\n"
                                        "100;" + long_command + " >/dev/null;1;-1\r\n"
                                        "#100;echo never;0\n"
                                        "100;true short;0\n");
    ChildProcess pacer(PACER_BINARY, {table});
    ASSERT_TRUE(pacer.waitForLineContaining("Pocet aktivnich prikazu", 10s));
    const std::vector<std::string> expected = {
        "Reading conf file: " + table,
        "# period  command  0 increment file\r",
        "100  true  0 -1",
        // A lone carriage return is a line of its own for the splitter:
        // it has no ";" and is skipped.
        "100  " + long_command + " >/dev/null  1 -1\r",
        "#100  echo never  0 -1",
        "100  true short  0 -1",
        "--------Pocet aktivnich prikazu: 3-----------",
        "",
    };
    const auto lines = Texts(pacer.stdoutLines());
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
    ExpectCleanExit(pacer);
}

TEST(PacerProcess, StartsEveryCommandAtStartUpInTableOrderAbout100msApart)
{
    TempDir dir;
    const std::string table = dir.write("pacertab", "100;echo first;0\n100;echo second;0\n100;echo third;0\n");
    ChildProcess pacer(PACER_BINARY, {table});
    ASSERT_TRUE(pacer.waitForLineContaining("Thread_3", 10s));
    ASSERT_TRUE(pacer.waitForLine([](const std::string& l) { return l == "third"; }, 10s));

    const auto lines = pacer.stdoutLines();
    std::vector<OutputLine> traces;
    const std::regex trace(R"re(Thread_(\d) \(next_run: (\d+)\) : (-?\d+) "echo (\w+)" )re");
    for (const OutputLine& l : lines) {
        std::smatch m;
        if (std::regex_match(l.text, m, trace))
            traces.push_back(l);
    }
    ASSERT_EQ(traces.size(), 3u);
    const char* names[] = {"first", "second", "third"};
    for (size_t i = 0; i < traces.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(traces[i].text, m, trace));
        EXPECT_EQ(m[1].str(), std::to_string(i + 1));
        EXPECT_EQ(m[4].str(), names[i]);
    }
    // A line arrives some time after its runner started, and that delay
    // differs from line to line, so a gap between two arrivals can come out
    // shorter than the pause between the starts. The pauses before a start
    // all lie after the fork, though: counted from there, they are firm.
    for (size_t i = 0; i < traces.size(); ++i)
        EXPECT_GE(Seconds(traces[i].at - pacer.started()), 0.1 * static_cast<double>(i)) << "start " << i;
    // Started all at once, the three come within a few milliseconds.
    EXPECT_GE(Seconds(traces.back().at - traces.front().at), 0.1);
    for (size_t i = 1; i < traces.size(); ++i)
        EXPECT_LE(Seconds(traces[i].at - traces[i - 1].at), 1.0) << "start " << i;
    ExpectCleanExit(pacer);
}

TEST(PacerProcess, PeriodsKeepTheirRates)
{
    TempDir dir;
    const std::string table = dir.write("pacertab", "0;echo p0;0\n1;echo p1;0\nx;echo px;0\n3;echo p3;0\n");
    ChildProcess pacer(PACER_BINARY, {table});
    ASSERT_TRUE(pacer.waitForLine([](const std::string& l) { return l == "p3"; }, 10s));
    std::this_thread::sleep_for(8s);
    const auto lines = pacer.stdoutLines();
    // Every run counted below began after the fork and before this moment.
    const double window = Seconds(Clock::now() - pacer.started());
    ExpectCleanExit(pacer);

    auto runs = [&](const char* name) {
        return std::count_if(lines.begin(), lines.end(), [&](const OutputLine& l) { return l.text == name; });
    };
    // About one run a second for periods 0, 1 and a period that is not a
    // number, one every three to four seconds for period 3. The upper
    // bounds follow from the window, however long a slow start made it:
    // one run at start-up and then at most one per sweep, the sweeps a
    // second apart; the starts of period 3 at least three uptime seconds
    // apart, so c of them span more than 3c - 4 seconds.
    const auto most_fast = static_cast<long>(window) + 2;
    const auto most_p3 = static_cast<long>((window + 4) / 3);
    for (const char* fast : {"p0", "p1", "px"}) {
        EXPECT_GE(runs(fast), 5) << fast;
        EXPECT_LE(runs(fast), most_fast) << fast << " in " << window << " s";
    }
    EXPECT_GE(runs("p3"), 2);
    EXPECT_LE(runs("p3"), most_p3) << "in " << window << " s";
    std::vector<Clock::time_point> p3;
    for (const OutputLine& l : lines)
        if (l.text == "p3")
            p3.push_back(l.at);
    // More than two seconds apart at the source; the arrivals carry their
    // own delays, which the half second allows for. Period 1 would give 1 s.
    for (size_t i = 1; i < p3.size(); ++i)
        EXPECT_GE(Seconds(p3[i] - p3[i - 1]), 1.5);
}

TEST(PacerProcess, NeverStartsACommandThatIsStillRunning)
{
    TempDir dir;
    const std::string table = dir.write("pacertab", "0;sleep 2.5;0\n");
    ChildProcess pacer(PACER_BINARY, {table});
    ASSERT_TRUE(pacer.waitForLineContaining("Thread_1", 10s));
    std::this_thread::sleep_for(7s);
    const auto starts = TimesOf(pacer.stdoutLines(), "Thread_1 ");
    ASSERT_GE(starts.size(), 2u);
    // At the source the starts are more than 2.5 s apart; the half second
    // covers the delays of the two lines. A start while the command still
    // ran would come at the next sweep, about a second after.
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(Seconds(starts[i] - starts[i - 1]), 2.0) << "start " << i;
    ExpectCleanExit(pacer);
}

// A supervised program: counts `rounds` times, then hangs without counting.
std::string WriteSupervisedScript(const TempDir& dir, int rounds)
{
    const std::string path = dir.write("supervised.sh",
                                       "#!/bin/sh\n"
                                       "i=0\n"
                                       "while [ $i -lt " + std::to_string(rounds) + " ]; do\n"
                                       "  i=$((i+1))\n"
                                       "  echo \"$i;$$\" > \"$1\"\n"
                                       "  sleep 0.25\n"
                                       "done\n"
                                       "while :; do sleep 1; done\n");
    chmod(path.c_str(), 0755);
    return path;
}

long PidOfStatusLine(const std::string& line)
{
    const auto at = line.find("PID:");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + 4));
}

TEST(PacerProcess, KillsAProgramWhoseCounterStandsStillAndStartsItAfresh)
{
    TempDir dir;
    const std::string script = WriteSupervisedScript(dir, 10);
    const std::string inc = dir.file("inc");
    const std::string table = dir.write("pacertab", "2;" + script + " " + inc + ";0;" + inc + "\n");
    ChildProcess pacer(PACER_BINARY, {table});

    const auto ok = pacer.waitForLineContaining("File OK ", 15s);
    ASSERT_TRUE(ok);
    const auto dead = pacer.waitForLineContaining("File DEAD ", 20s, *ok);
    ASSERT_TRUE(dead);
    const auto lines = pacer.stdoutLines();
    EXPECT_NE(lines[*dead].text.find("\x1b[0;0;31m--> " + inc + " Alive File exist ...New:10 Old:10 PID:"),
              std::string::npos)
        << lines[*dead].text;
    const long killed = PidOfStatusLine(lines[*dead].text);
    ASSERT_GT(killed, 0);

    // Started afresh at its next due time, and judged alive again.
    const auto restart = pacer.waitForLineContaining("Thread_1 ", 15s, *dead);
    ASSERT_TRUE(restart);
    EXPECT_FALSE(ProcessExists(static_cast<pid_t>(killed)));
    const auto again = pacer.waitForLine(
        [&](const std::string& l) {
            return l.rfind("File OK ", 0) == 0 && PidOfStatusLine(l) != killed && PidOfStatusLine(l) > 0;
        },
        15s, *restart);
    EXPECT_TRUE(again);
}

TEST(PacerProcess, RefusesToKillAProcessThatIsNotOneOfItsCommands)
{
    TempDir dir;
    ChildProcess stranger("/bin/sleep", {"60"});
    const std::string inc = dir.write("inc", "5;" + std::to_string(stranger.pid()) + "\n");
    const std::string table = dir.write("pacertab", "1;sleep 60;0;" + inc + "\n");
    ChildProcess pacer(PACER_BINARY, {table});

    const auto dead = pacer.waitForLineContaining("File DEAD ", 15s);
    ASSERT_TRUE(dead);
    const auto refusal = pacer.waitForLineContaining("Not killing PID", 5s, *dead);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(pacer.stdoutLines()[*refusal].text,
              "Not killing PID " + std::to_string(stranger.pid()) + ": it is not one of the commands of this pacer");
    EXPECT_TRUE(ProcessExists(stranger.pid()));
}

TEST(PacerProcess, ReportsAnUnreadableIncrementFileAtEveryDueStepAndKillsNothing)
{
    TempDir dir;
    const std::string inc = dir.file("never-created");
    const std::string table = dir.write("pacertab", "1;sleep 60;0;" + inc + "\n");
    ChildProcess pacer(PACER_BINARY, {table});
    const auto first = pacer.waitForLine([&](const std::string& l) { return l == "Error opening file " + inc; }, 10s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(pacer.waitForLine([&](const std::string& l) { return l == "Error opening file " + inc; }, 10s,
                                  *first + 1));
    EXPECT_FALSE(pacer.waitExit(0ms).has_value());
}

// A FIFO without a writer would hold the sweep at its open for good; the
// watchdog refuses it at every due time, and the sweeps go on.
TEST(PacerProcess, AnIncrementFileThatIsAFifoDoesNotHoldTheSweep)
{
    TempDir dir;
    const std::string fifo = dir.file("inc");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string table = dir.write("pacertab", "1;true;0;" + fifo + "\n");
    ChildProcess pacer(PACER_BINARY, {table});
    const std::string refusal = "Not reading file " + fifo + ": it is not a regular file (a FIFO)";
    const auto first = pacer.waitForLine([&](const std::string& l) { return l == refusal; }, 15s);
    ASSERT_TRUE(first) << pacer.out();
    EXPECT_TRUE(pacer.waitForLine([&](const std::string& l) { return l == refusal; }, 15s, *first + 1))
        << "no second sweep";
    ExpectCleanExit(pacer);
}

// A period of 2^63 - 1 seconds: its milliseconds overflowed and made the
// command due at every sweep. Read as the maximum, it runs once, at the
// start, with one line on standard error.
TEST(PacerProcess, APeriodAboveTheMaximumRunsOnceAtTheStartWithAWarning)
{
    TempDir dir;
    const std::string table = dir.write("pacertab", "9223372036854775807;echo huge;0\n0;echo tick;0\n");
    ChildProcess pacer(PACER_BINARY, {table});
    ASSERT_TRUE(pacer.waitForLine([](const std::string& l) { return l == "huge"; }, 15s));
    // Three sweeps after it, each of which would have started it again.
    ASSERT_TRUE(pacer.waitForOutput("\ntick\n", 4)) << pacer.out();
    ExpectCleanExit(pacer);
    const auto lines = Texts(pacer.stdoutLines());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "huge"), 1);
    EXPECT_EQ(Texts(pacer.stderrLines()),
              std::vector<std::string>{table +
                                       ":1: period '9223372036854775807' is above the maximum 315360000, read as "
                                       "315360000"});
}

// Started with standard input, output or error closed, pacer fills the gap
// with /dev/null before it opens its table, and its commands find all
// three open.
TEST(PacerProcess, StandardDescriptorsClosedAtTheStartAreOpenedOnDevNull)
{
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"<&-", {0}},
        {">&-", {1}},
        {"2>&-", {2}},
        {"<&- >&- 2>&-", {0, 1, 2}},
    };
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(PACER_BINARY, resolved), nullptr) << PACER_BINARY;
    const std::string programFile = resolved;
    bool heldByEmulator = false;
    for (const auto& [closing, closed] : cases) {
        TempDir dir;
        const std::string seen = dir.file("seen");
        // No ';' in a command: the tests are the shell's own, and each
        // echo's redirection is its own.
        const std::string table = dir.write(
            "pacertab", "100;[ -e /proc/$$/fd/0 ] && [ -e /proc/$$/fd/1 ] && [ -e /proc/$$/fd/2 ] && echo open >> " +
                            seen + " || echo closed >> " + seen + ";0\n");
        ChildProcess pacer;
        ASSERT_TRUE(pacer.start("/bin/sh", {"-c", std::string("exec \"$0\" \"$1\" ") + closing, PACER_BINARY, table}));
        ASSERT_TRUE(pacer.waitFor([&] { return !ReadWholeFile(seen).empty(); })) << closing << "\n" << pacer.err();
        EXPECT_EQ(ReadWholeFile(seen), "open\n") << closing;
        for (int fd : closed) {
            char target[PATH_MAX] = {};
            const std::string link = "/proc/" + std::to_string(pacer.pid()) + "/fd/" + std::to_string(fd);
            EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << closing << ": " << link;
            // qemu-user, which binfmt_misc runs the board's build under,
            // holds the program itself open on the lowest free descriptor
            // before the program runs: no gap is left there to fill.
            if (programFile == target) {
                heldByEmulator = true;
                continue;
            }
            EXPECT_STREQ(target, "/dev/null") << closing << ": " << link;
        }
        const auto status = pacer.interruptUntilExit(20s);
        ASSERT_TRUE(status.has_value()) << closing;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << closing << ": " << *status;
    }
    if (heldByEmulator)
        GTEST_SKIP() << "an emulator held the program open on a closed standard descriptor; the rest passed";
}

TEST(PacerProcess, EmptyOrMissingTableIdlesUntilSigint)
{
    TempDir dir;
    const std::string empty = dir.write("empty", "# nothing but a comment;x;0\n\n");
    const std::string missing = dir.file("missing");
    for (const std::string& table : {empty, missing}) {
        ChildProcess pacer(PACER_BINARY, {table});
        ASSERT_TRUE(pacer.waitForLineContaining("Nothing to run", 10s)) << table;
        ExpectCleanExit(pacer);
        const auto lines = Texts(pacer.stdoutLines());
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "--------Pocet aktivnich prikazu: 0-----------"), 1);
        const auto errors = Texts(pacer.stderrLines());
        if (table == missing)
            EXPECT_EQ(errors, std::vector<std::string>{missing + ": No such file or directory"});
        else
            EXPECT_TRUE(errors.empty());
    }
}

// A usage error is one line of reason and a pointer to the help, so that
// the reason stays on a small terminal's screen.
TEST(PacerProcess, AnUnknownOptionIsAUsageErrorAndDoubleDashTakesAPathThatStartsWithADash)
{
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--verbose", "table"}, "unknown option '--verbose'"},
        {{"-x", "table"}, "unknown option '-x'"},
        {{"-", "table"}, "unknown option '-'"},
        {{"--check", "table", "more"}, "--check takes one table, not also 'more'"},
    };
    for (const auto& [args, message] : refused) {
        ChildProcess pacer(PACER_BINARY, args);
        EXPECT_EQ(pacer.exitCode(10s), 64) << message;
        EXPECT_EQ(pacer.out(), "") << message;
        EXPECT_EQ(pacer.err(), "pacer: " + message + "\nTry 'pacer --help'.\n");
    }

    TempDir dir;
    dir.write("-table", "100;echo dashed;0\n");
    ChildProcess pacer;
    // Relative to the test's directory, so that the path itself starts with '-'.
    ASSERT_TRUE(pacer.start("/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" -- -table", "sh", dir.path(), PACER_BINARY}));
    ASSERT_TRUE(pacer.waitForLine([](const std::string& l) { return l == "dashed"; }, 10s));
    EXPECT_EQ(pacer.stdoutLines().front().text, "Reading conf file: -table");
    ExpectCleanExit(pacer);
}

TEST(PacerProcess, UsesALongTablePathWhole)
{
    TempDir dir;
    std::string path = dir.path();
    while (path.size() < 600) {
        path += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    }
    path += "/pacertab";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("100;echo found;0\n", f);
    fclose(f);

    ChildProcess pacer(PACER_BINARY, {path});
    ASSERT_TRUE(pacer.waitForLine([](const std::string& l) { return l == "found"; }, 10s));
    EXPECT_EQ(pacer.stdoutLines().front().text, "Reading conf file: " + path);
    ExpectCleanExit(pacer);
}

TEST(PacerProcess, HelpAndVersion)
{
    const std::pair<const char*, const char*> cases[] = {
        {"-h", "Usage: pacer [--] [TABLE]"},
        {"--help", "Usage: pacer [--] [TABLE]"},
        {"--version", "pacer "},
    };
    for (const auto& [option, first] : cases) {
        ChildProcess pacer(PACER_BINARY, {option});
        // Also waits for the end of the output, which the reader may take in
        // well after the exit.
        EXPECT_EQ(pacer.exitCode(10s), 0) << option;
        const auto lines = pacer.stdoutLines();
        ASSERT_FALSE(lines.empty()) << option;
        EXPECT_EQ(lines.front().text.rfind(first, 0), 0u) << option;
    }
}

} // namespace
