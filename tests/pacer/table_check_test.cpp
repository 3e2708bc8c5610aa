#include "memory_stream.h"
#include "child_process.h"
#include "line_reader.h"
#include "pacer.h"
#include "table_check.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

struct CheckCase {
    const char* name;
    std::string table;  // "DIR" stands for the scratch directory
    int warnings;
    const char* listed; // a line of the listing, or "" for none
    const char* warned; // part of the warning, or "" for none
};

std::string Expand(std::string text, const std::string& dir)
{
    for (size_t at; (at = text.find("DIR")) != std::string::npos;)
        text.replace(at, 3, dir);
    return text;
}

TEST(TableCheck, ListsTheActiveCommandsAndWarnsAboutEachProbableMistake)
{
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
    };
    for (const CheckCase& c : cases) {
        TempDir dir;
        dir.write("plain", "");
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
    EXPECT_EQ(CheckTable(path, out.stream(), err.stream()), 2);
    EXPECT_EQ(err.text(), path + ":101: ignored, the table holds at most 100 commands\n" + path +
                              ":102: ignored, the table holds at most 100 commands\n");
    EXPECT_NE(out.text().find("Thread_100: period 5, log 0, increment file none: \"echo 99\"\n"
                              "100 active commands, 2 warnings\n"),
              std::string::npos);
}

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
    MemoryStream out;
    MemoryStream err;
    // Its first line is already too long, then the bound stops it.
    EXPECT_EQ(CheckTable("/dev/zero", out.stream(), err.stream()), 2);
    EXPECT_EQ(err.text(), "/dev/zero:1: line longer than 65536 bytes, skipped\n"
                          "/dev/zero:1: more than 16777216 bytes, read no further\n");
}

TEST(TableCheck, TheInstalledTableIsClean)
{
    MemoryStream out;
    MemoryStream err;
    EXPECT_EQ(CheckTable(INSTALLED_PACERTAB, out.stream(), err.stream()), 0) << err.text();
    EXPECT_EQ(out.text(), "0 active commands, 0 warnings\n");
}

TEST(PacerCheck, WithoutATableChecksTheDefaultOne)
{
    if (access(DEFAULT_TABLE, F_OK) == 0)
        GTEST_SKIP() << DEFAULT_TABLE << " exists here; its content is not ours to know";
    ChildProcess pacer(PACER_BINARY, {"--check"});
    EXPECT_EQ(pacer.exitCode(20s), 1);
    EXPECT_EQ(pacer.err(), std::string(DEFAULT_TABLE) + ": No such file or directory\n");
}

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

    ChildProcess warned(PACER_BINARY, {"--check", bad});
    EXPECT_EQ(warned.exitCode(20s), 1);
    EXPECT_EQ(warned.err(), bad + ":1: log flag 'yes' is neither 0 nor 1, read as 0\n");

    ChildProcess extra(PACER_BINARY, {"--check", good, "more"});
    EXPECT_EQ(extra.exitCode(20s), 64);

    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a command ran";
}

} // namespace
