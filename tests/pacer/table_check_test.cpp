/*
 * Exercises the check of a command table at two levels. The first tests call CheckTable directly
 * on tables written into a scratch directory: it puts the listing of commands on its first stream
 * and the warnings on its second, and returns the number of warnings. The later tests run the
 * pacer binary with --check and compare its exit status and output, one of them against what the
 * daemon itself prints for the same table. The expected texts spell out line numbers, limits and
 * wording, so a changed message or limit in the program has to be changed here too.
 */
#include "memory_stream.h"
#include "child_process.h"
#include "line_reader.h"
#include "pacer.h"
#include "table_check.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One table with what the check must make of it. Both texts are looked for as substrings once DIR
// is expanded, but an empty one means different things: no listed text leaves the listing
// unchecked, while no warned text demands that nothing at all was warned.
struct CheckCase {
    const char* name;
    std::string table;  // "DIR" stands for the scratch directory
    // Compared exactly with the return value, so a second, unexpected warning fails the case even
    // when the text in warned is found.
    int warnings;
    const char* listed; // a line of the listing, or "" for none
    const char* warned; // part of the warning, or "" for none
};

// Puts the scratch directory in place of each DIR: with dir "/tmp/a", "5;echo x;0;DIR/fifo"
// becomes "5;echo x;0;/tmp/a/fifo". The text is taken by value, so the case table stays as
// written.
std::string Expand(std::string text, const std::string& dir)
{
    // The search begins again at the front after each replacement, so dir must not contain "DIR"
    // itself, or the loop would find its own insertion and never end.
    for (size_t at; (at = text.find("DIR")) != std::string::npos;)
        text.replace(at, 3, dir);
    return text;
}

TEST(TableCheck, ListsTheActiveCommandsAndWarnsAboutEachProbableMistake)
{
    // The listing shows the fields as written and the warning the value used: period 315360001 is
    // listed unchanged and warned about as read as 315360000. A table with a NUL byte needs the
    // explicit length (11 + 12 = 23 bytes), because a string built from the bare literal would end
    // at the NUL.
    const CheckCase cases[] = {
        {"good", "60;echo one;0;DIR/one.inc\n# note;not run\n5;echo two;1\n3;echo three\n", 0,
         "Thread_3: period 3, log 0, increment file none: \"echo three\"", ""},
        {"watched", "10;prog;0;DIR/w.inc\n", 0, "Thread_1: period 10, log 0, increment file DIR/w.inc: \"prog\"",
         ""},
        {"period word", "five;echo x;0\n", 1, "Thread_1: period five,", "period 'five' is not a number, read as 0"},
        {"period unit", "5s;echo x;0\n", 1, "", "period '5s' is not a number, read as 5"},
        {"period empty", ";echo x;0\n", 1, "", "period '' is not a number"},
        {"log word", "5;echo x;yes\n", 1, "log yes,", "log flag 'yes' is neither 0 nor 1, read as 0"},
        {"log two", "5;echo x;2\n", 1, "", "log flag '2' is neither 0 nor 1, read as 2"},
        {"log crlf", "5;echo x;1\r\n", 1, "", "log flag '1\r' is neither 0 nor 1"},
        {"no directory", "5;echo x;0;DIR/missing/x.inc\n", 1, "",
         "increment file 'DIR/missing/x.inc': no directory 'DIR/missing'"},
        {"empty increment file", "5;echo x;0;\n", 1, "increment file : \"echo x\"", "increment file field is empty"},
        {"relative increment file", "5;echo x;0;here.inc\n", 0, "increment file here.inc:", ""},
        {"directory a file", "5;echo x;0;DIR/plain/x.inc\n", 1, "", "no directory 'DIR/plain'"},
        {"nul byte", std::string("5;echo x;0\n5;echo \0y;0\n", 23), 1, "Thread_1:",
         ":2: refused, the line holds a NUL byte"},
        {"long line", "5;echo " + std::string(kMaxLineBytes, 'x') + ";0\n5;echo ok;0\n", 1,
         "Thread_1: period 5, log 0, increment file none: \"echo ok\"", ":1: line longer than 65536 bytes"},
        {"two mistakes", "x;echo x;3\n", 2, "", "is not a number"},
        // A warning names the line of the file, the listing the command's
        // place, as the running trace does.
        {"line of the file", "# note;x;0\n\nno fields\n5;echo a;0\n7;echo b;2\n", 1,
         "Thread_2: period 7, log 2,", "DIR/tab:5: log flag '2' is neither 0 nor 1, read as 2\n"},
        {"line of each mistake", "5;echo a;0;\n\n6;echo b;0;DIR/missing/x.inc\n", 2, "",
         "DIR/tab:1: increment file field is empty (no watchdog is -1 or no field)\n"
         "DIR/tab:3: increment file 'DIR/missing/x.inc': no directory 'DIR/missing'\n"},
        // The reader's word on a period above the maximum is the warning.
        {"period at the maximum", "315360000;echo x;0\n", 0, "Thread_1: period 315360000,", ""},
        {"period above the maximum", "315360001;echo x;0\n", 1, "Thread_1: period 315360001,",
         "DIR/tab:1: period '315360001' is above the maximum 315360000, read as 315360000\n"},
        {"period beyond a 32-bit long", "4294967296;echo x;0\n", 1, "",
         "DIR/tab:1: period '4294967296' is above the maximum 315360000, read as 315360000\n"},
        {"period beyond 64 bits", "99999999999999999999;echo x;0\n", 1, "",
         "DIR/tab:1: period '99999999999999999999' is above the maximum 315360000, read as 315360000\n"},
        {"period far below zero", "-99999999999999999999;echo x;0\n", 0, "", ""},
        // An increment file that exists must be one a program can write a
        // counter into, and one the watchdog reads.
        {"increment file a FIFO", "5;echo x;0;DIR/fifo\n", 1, "",
         "DIR/tab:1: increment file 'DIR/fifo' is not a regular file (a FIFO)\n"},
        {"increment file a directory", "5;echo x;0;DIR/sub\n", 1, "",
         "DIR/tab:1: increment file 'DIR/sub' is not a regular file (a directory)\n"},
        {"increment file a device", "5;echo x;0;/dev/null\n", 1, "",
         "DIR/tab:1: increment file '/dev/null' is not a regular file (a character device)\n"},
        {"increment file a regular file", "5;echo x;0;DIR/plain\n", 0, "", ""},
    };
    for (const CheckCase& c : cases) {
        // A new directory for each case, so no table or increment file of one case can influence
        // the next.
        TempDir dir;
        // Serves two cases: as DIR/plain/x.inc it is a parent that is no directory, as DIR/plain
        // an increment file that is regular and draws no warning.
        dir.write("plain", "");
        // Nobody writes to this FIFO, so a check that opened it for reading in the ordinary
        // blocking way would hang here instead of failing.
        ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
        // The name "tab" is part of the expected warnings, which begin with DIR/tab and the line
        // number.
        const std::string path = dir.write("tab", Expand(c.table, dir.path()));
        MemoryStream out;
        MemoryStream err;
        const int warnings = CheckTable(path, out.stream(), err.stream());
        const std::string listing = out.text();
        const std::string warned = err.text();
        EXPECT_EQ(warnings, c.warnings) << c.name << "\n" << warned;
        if (*c.listed) {
            EXPECT_NE(listing.find(Expand(c.listed, dir.path())), std::string::npos)
                << c.name << "\n" << listing;
        }
        if (*c.warned) {
            EXPECT_NE(warned.find(Expand(c.warned, dir.path())), std::string::npos) << c.name << "\n" << warned;
        } else {
            // Cases without a warned text must leave the stream empty. A case that expects
            // warnings therefore has to name a part of one, or it fails here.
            EXPECT_EQ(warned, "") << c.name;
        }
        // The reader's echo is not part of the listing.
        EXPECT_EQ(listing.find("Reading conf file"), std::string::npos) << c.name;
    }
}

TEST(TableCheck, GoodTableListsEveryActiveCommandInOrderAndNothingElse)
{
    TempDir dir;
    const std::string path = dir.write("tab", "60;echo one;0;" + dir.path() + "/one.inc\n"
                                              "# note;not run\n"
                                              "5;echo two;1\n");
    MemoryStream out;
    MemoryStream err;
    EXPECT_EQ(CheckTable(path, out.stream(), err.stream()), 0);
    EXPECT_EQ(out.text(), "Thread_1: period 60, log 0, increment file " + dir.path() + "/one.inc: \"echo one\"\n"
                          "Thread_2: period 5, log 1, increment file none: \"echo two\"\n"
                          "2 active commands, 0 warnings\n");
    EXPECT_EQ(err.text(), "");
}

TEST(TableCheck, CommandsBeyondTheLimitAreAWarning)
{
    TempDir dir;
    std::string table;
    for (int i = 0; i < MAX_PRIKAZU + 2; ++i)
        table += "5;echo " + std::to_string(i) + ";0\n";
    const std::string path = dir.write("tab", table);
    MemoryStream out;
    MemoryStream err;
    // Each ignored line counts as a warning of its own, not one for the whole excess.
    EXPECT_EQ(CheckTable(path, out.stream(), err.stream()), 2);
    EXPECT_EQ(err.text(), path + ":101: ignored, the table holds at most 100 commands\n" + path +
                              ":102: ignored, the table holds at most 100 commands\n");
    EXPECT_NE(out.text().find("Thread_100: period 5, log 0, increment file none: \"echo 99\"\n"
                              "100 active commands, 2 warnings\n"),
              std::string::npos);
}

// A table that cannot be opened still gets its closing summary, with no commands and the singular
// "1 warning".
TEST(TableCheck, AMissingTableIsAWarning)
{
    TempDir dir;
    const std::string path = dir.path() + "/none";
    MemoryStream out;
    MemoryStream err;
    EXPECT_EQ(CheckTable(path, out.stream(), err.stream()), 1);
    EXPECT_EQ(err.text(), path + ": No such file or directory\n");
    EXPECT_EQ(out.text(), "0 active commands, 1 warning\n");
}

TEST(TableCheck, AnEndlessSourceStopsAtTheBound)
{
    TempDir dir;
    const std::string path = dir.write("endless", "");
    // Growing the empty file this way fills it with zero bytes without writing them: 4 * 16777216
    // = 67108864 bytes and not one newline.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(4 * kMaxFileBytes)), 0);
    MemoryStream out;
    MemoryStream err;
    // Its first line is already too long, then the bound stops it.
    EXPECT_EQ(CheckTable(path, out.stream(), err.stream()), 2);
    EXPECT_EQ(err.text(), path + ":1: line longer than 65536 bytes, skipped\n" + path +
                              ":1: more than 16777216 bytes, read no further\n");
}

// A FIFO would hold the check until someone wrote to it, a terminal until
// a line was typed.
TEST(TableCheck, ATableThatIsNotARegularFileIsAWarningAndIsNotRead)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, const char*> cases[] = {
        {fifo, "a FIFO"},
        {dir.path(), "a directory"},
        {"/dev/zero", "a character device"},
    };
    // The kind is part of the expected message, so the check must tell the three apart and not
    // merely refuse them.
    for (const auto& [path, kind] : cases) {
        MemoryStream out;
        MemoryStream err;
        EXPECT_EQ(CheckTable(path, out.stream(), err.stream()), 1) << path;
        EXPECT_EQ(err.text(), path + ": not a regular file (" + kind + "), not read\n");
        EXPECT_EQ(out.text(), "0 active commands, 1 warning\n") << path;
    }
}

// Demands no active command as well as no warning: a command enabled in the installed table fails
// this test even if it is well formed.
TEST(TableCheck, TheInstalledTableIsClean)
{
    MemoryStream out;
    MemoryStream err;
    EXPECT_EQ(CheckTable(INSTALLED_PACERTAB, out.stream(), err.stream()), 0) << err.text();
    EXPECT_EQ(out.text(), "0 active commands, 0 warnings\n");
}

TEST(PacerCheck, WithoutATableChecksTheDefaultOne)
{
    // The expected message holds only where the default table is absent, so the test is skipped on
    // a machine that has one.
    if (access(DEFAULT_TABLE, F_OK) == 0)
        GTEST_SKIP() << DEFAULT_TABLE << " exists here; its content is not ours to know";
    ChildProcess pacer(PACER_BINARY, {"--check"});
    EXPECT_EQ(pacer.exitCode(20s), 1);
    EXPECT_EQ(pacer.err(), std::string(DEFAULT_TABLE) + ": No such file or directory\n");
}

// Both tables hold a command that would create the marker file, so its absence at the end shows
// that --check ran neither.
TEST(PacerCheck, TheBinaryExitsWithTheVerdictAndStartsNothing)
{
    TempDir dir;
    const std::string marker = dir.path() + "/ran";
    const std::string good = dir.write("good", "0;touch " + marker + ";0\n");
    const std::string bad = dir.write("bad", "0;touch " + marker + ";yes\n");

    ChildProcess ok(PACER_BINARY, {"--check", good});
    EXPECT_EQ(ok.exitCode(20s), 0) << ok.err();
    EXPECT_EQ(ok.out(), "Thread_1: period 0, log 0, increment file none: \"touch " + marker + "\"\n"
                        "1 active command, 0 warnings\n");
    EXPECT_EQ(ok.err(), "");

    // The same command with a bad log flag: a warning alone turns the status from 0 to 1.
    ChildProcess warned(PACER_BINARY, {"--check", bad});
    EXPECT_EQ(warned.exitCode(20s), 1);
    EXPECT_EQ(warned.err(), bad + ":1: log flag 'yes' is neither 0 nor 1, read as 0\n");

    // A surplus argument ends with 64, which a caller can tell from the 1 of a table with
    // warnings.
    ChildProcess extra(PACER_BINARY, {"--check", good, "more"});
    EXPECT_EQ(extra.exitCode(20s), 64);

    // Looked at only after all three processes have been waited for, so a command started late by
    // one of them would still be noticed.
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a command ran";
}

// Whatever the daemon refuses at start-up, part of its table or all of it,
// the check refuses too, in the same words, and ends with status 1.
TEST(PacerCheck, GivesTheDaemonsOwnReasonForEachRefusalAtStartUp)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string many;
    // The bound is inclusive, which gives one command more than the table holds, so exactly the
    // last line is refused.
    for (int i = 0; i <= MAX_PRIKAZU; ++i)
        many += "100;true;0\n";
    std::vector<std::string> tables = {
        dir.file("missing"),
        fifo,
        dir.path(),
        "/dev/zero",
        dir.write("nul", std::string("5;true;0\n5;tr\0ue;0\n", 19)),
        dir.write("long", "5;true " + std::string(kMaxLineBytes, 'x') + ";0\n5;true;0\n"),
        dir.write("many", many),
        dir.write("huge", "9223372036854775807;true;0\n"),
    };
    // Root reads it all the same.
    const std::string unreadable = dir.write("unreadable", "5;true;0\n");
    // The mode is taken away only after the file is written. Root is left out because mode bits do
    // not stop it from reading, and the daemon would then have nothing to refuse.
    if (geteuid() != 0 && chmod(unreadable.c_str(), 0) == 0)
        tables.push_back(unreadable);

    for (const std::string& table : tables) {
        ChildProcess daemon(PACER_BINARY, {table});
        // The interrupt below waits for this line of the daemon's output; sent sooner, it could
        // end the daemon before it had reported on its table.
        ASSERT_TRUE(daemon.waitForLineContaining("--------Pocet aktivnich prikazu:", 20s)) << table << "\n"
                                                                                          << daemon.err();
        const auto status = daemon.interruptUntilExit(20s);
        ASSERT_TRUE(status.has_value()) << table;
        // The reader may take in the last lines well after the exit.
        daemon.waitFor([] { return false; }, 10s);
        const std::vector<OutputLine> refused = daemon.stderrLines();
        // Without this, a silent daemon would pass, as the loop over its lines would have nothing
        // to compare.
        EXPECT_FALSE(refused.empty()) << table << ": the daemon said nothing";

        ChildProcess check(PACER_BINARY, {"--check", table});
        EXPECT_EQ(check.exitCode(20s), 1) << table;
        const std::string warned = check.err();
        // The comparison goes one way: each line of the daemon must appear complete, up to its
        // newline, among the check's, while the check may say more and in another order.
        for (const OutputLine& line : refused)
            EXPECT_NE(warned.find(line.text + "\n"), std::string::npos)
                << table << ": the daemon's\n" << line.text << "\nnot among the check's\n" << warned;
    }
}

} // namespace
