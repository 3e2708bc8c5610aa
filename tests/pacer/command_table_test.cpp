#include "memory_stream.h"
#include "child_process.h"
#include "line_reader.h"
#include "pacer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

struct TableRead {
    int count;
    std::string out;
    std::string err;
};

TableRead Read(const std::string& path, _command* table, int capacity)
{
    MemoryStream out;
    MemoryStream err;
    const int count = ReadCommandTable(path, table, capacity, out.stream(), err.stream());
    return {count, out.text(), err.text()};
}

TEST(CommandTable, ActiveLinesBecomeRecordsInFileOrderAndEveryParsedLineIsEchoed)
{
    TempDir dir;
    const std::string path = dir.write("tab",
                                       "60;echo one;0;/tmp/inc1\n"
                                       "# comment;not run;1\n"
                                       "\n"
                                       "no separator here\n"
                                       "5;echo two;1\n"
                                       "0;echo three;2;-1;extra;more\n"
                                       "#last;echo never;0\n");
    static _command table[10];
    const TableRead r = Read(path, table, 10);

    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.out, "Reading conf file: " + path + "\n"
                     "60  echo one  0 /tmp/inc1\n"
                     "# comment  not run  1 -1\n"
                     "5  echo two  1 -1\n"
                     "0  echo three  2 -1\n"
                     "#last  echo never  0 -1\n"
                     "--------Pocet aktivnich prikazu: 3-----------\n\n");
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(table[0].cas, "60");
    EXPECT_EQ(table[0].text, "echo one");
    EXPECT_EQ(table[0].log, 0);
    EXPECT_EQ(table[0].file_inc, "/tmp/inc1");
    EXPECT_EQ(table[1].text, "echo two");
    EXPECT_EQ(table[1].log, 1);
    EXPECT_EQ(table[1].file_inc, "-1");
    EXPECT_EQ(table[2].cas, "0");
    EXPECT_EQ(table[2].log, 2);
    EXPECT_EQ(table[2].file_inc, "-1");
    // The file's lines, for the check's warnings: comments, blank and
    // skipped lines counted too.
    EXPECT_EQ(table[0].line, 1);
    EXPECT_EQ(table[1].line, 5);
    EXPECT_EQ(table[2].line, 6);
    // A comment never lands in a record, not even an unused one.
    EXPECT_EQ(table[3].text, "");
}

struct LineCase {
    const char* line;
    int count;
    const char* cas;
    const char* text;
    int log;
    const char* file_inc;
};

TEST(CommandTable, FieldsOfSingleLines)
{
    const LineCase cases[] = {
        // Carriage returns stay in the last field.
        {"10;echo crlf;0;/tmp/f\r\n", 1, "10", "echo crlf", 0, "/tmp/f\r"},
        {"10;echo crlf;1\r\n", 1, "10", "echo crlf", 1, "-1"},
        // Two fields: a command with no log flag and no increment file.
        {"7;echo two fields\n", 1, "7", "echo two fields", 0, "-1"},
        // Only the very first character makes a comment.
        {" #5;echo active;0\n", 1, " #5", "echo active", 0, "-1"},
        {";echo empty period;0\n", 1, "", "echo empty period", 0, "-1"},
        {"abc;echo text period;x\n", 1, "abc", "echo text period", 0, "-1"},
        // No final line end.
        {"3;echo last;1;/tmp/x", 1, "3", "echo last", 1, "/tmp/x"},
        {"#3;echo comment;1\n", 0, nullptr, nullptr, 0, nullptr},
        {"just text\n", 0, nullptr, nullptr, 0, nullptr},
    };
    for (const LineCase& c : cases) {
        TempDir dir;
        static _command table[2];
        for (_command& rec : table) {
            rec.cas.clear();
            rec.text.clear();
            rec.file_inc.clear();
            rec.log = 0;
        }
        const TableRead r = Read(dir.write("tab", c.line), table, 2);
        ASSERT_EQ(r.count, c.count) << c.line;
        if (c.count == 0)
            continue;
        EXPECT_EQ(table[0].cas, c.cas) << c.line;
        EXPECT_EQ(table[0].text, c.text) << c.line;
        EXPECT_EQ(table[0].log, c.log) << c.line;
        EXPECT_EQ(table[0].file_inc, c.file_inc) << c.line;
    }
}

// A longer line is not cut into commands: it is skipped as a whole.
TEST(CommandTable, LinesUpToTheBoundAreReadWholeALongerOneIsSkippedWithAMessage)
{
    TempDir dir;
    // "1;" and ";0" around the command make the line exactly the bound.
    const std::string command = "echo " + std::string(kMaxLineBytes - 9, 'x');
    const std::string longer = "echo " + std::string(kMaxLineBytes - 8, 'y');
    static _command table[3];
    const std::string path = dir.write("tab", "1;" + command + ";0\n2;" + longer + ";0\n3;echo after;0\n");
    const TableRead r = Read(path, table, 3);
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(table[0].text, command);
    EXPECT_EQ(table[1].text, "echo after");
    EXPECT_EQ(r.err, path + ":2: line longer than " + std::to_string(kMaxLineBytes) + " bytes, skipped\n");
    EXPECT_EQ(r.out.find("yyy"), std::string::npos) << "the skipped line is not echoed";
}

// The shell would run a command only up to its NUL byte, so a line that
// holds one is neither echoed nor run, wherever the NUL is.
TEST(CommandTable, ALineWithANulByteIsRefusedNamingTheLine)
{
    const std::string lines[] = {
        "1;echo be\0ep;0"s, "\0;echo x;0"s, "1;echo x;0;/tmp/inc\0"s, "#1;comment\0;0"s, "no separator\0"s, "\0"s,
    };
    for (const std::string& line : lines) {
        TempDir dir;
        static _command table[3];
        const std::string path = dir.write("tab", "5;echo before;0\n" + line + "\n6;echo after;0\n");
        const TableRead r = Read(path, table, 3);
        const std::string shown = testing::PrintToString(line);
        ASSERT_EQ(r.count, 2) << shown;
        EXPECT_EQ(table[0].text, "echo before") << shown;
        EXPECT_EQ(table[1].text, "echo after") << shown;
        EXPECT_EQ(r.err, path + ":2: refused, the line holds a NUL byte\n") << shown;
        EXPECT_EQ(r.out, "Reading conf file: " + path + "\n5  echo before  0 -1\n6  echo after  0 -1\n"
                         "--------Pocet aktivnich prikazu: 2-----------\n\n") << shown;
    }
}

// A regular file of NUL bytes, sparse, four times the reader's bound: as
// good as endless to the reader.
std::string WriteEndlessFile(const TempDir& dir)
{
    const std::string path = dir.write("endless", "");
    if (truncate(path.c_str(), static_cast<off_t>(4 * kMaxFileBytes)) != 0)
        ADD_FAILURE() << "cannot make " << path << " longer";
    return path;
}

// An endless source gives what was read before the bound, a message for
// the endless line and one for the bound, and the count: no start-up hangs
// or eats the memory, and none takes it for an empty table in silence.
TEST(CommandTable, AnEndlessTableEndsTheReadingWithAMessage)
{
    static _command table[2];
    TempDir dir;
    const std::string endless = WriteEndlessFile(dir);
    const TableRead zero = Read(endless, table, 2);
    EXPECT_EQ(zero.count, 0);
    EXPECT_EQ(zero.out, "Reading conf file: " + endless + "\n--------Pocet aktivnich prikazu: 0-----------\n\n");
    EXPECT_EQ(zero.err, endless + ":1: line longer than " + std::to_string(kMaxLineBytes) + " bytes, skipped\n" +
                            endless + ":1: more than " + std::to_string(kMaxFileBytes) + " bytes, read no further\n");

    // Commands before the bound are kept; the rest of the file is not read.
    std::string content = "1;echo first;0\n";
    const std::string filler = std::string(1023, '#') + "\n";
    while (content.size() <= kMaxFileBytes)
        content += filler;
    const long boundLine = static_cast<long>((kMaxFileBytes - 15) / 1024) + 2;
    content += "2;echo late;0\n";
    const std::string path = dir.write("tab", content);
    const TableRead big = Read(path, table, 2);
    ASSERT_EQ(big.count, 1);
    EXPECT_EQ(table[0].text, "echo first");
    EXPECT_EQ(big.err, path + ":" + std::to_string(boundLine) + ": more than " + std::to_string(kMaxFileBytes) +
                           " bytes, read no further\n");
}

// What is not a regular file is refused before it is read, and a FIFO or a
// device before it is even opened: a FIFO without a writer would hold the
// start-up for good, /dev/zero feed it 16 MiB of nothing.
TEST(CommandTable, ATableThatIsNotARegularFileIsRefusedUnread)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(fifo.c_str(), dir.file("link").c_str()), 0);
    const std::pair<std::string, const char*> cases[] = {
        {fifo, "a FIFO"},
        {dir.file("link"), "a FIFO"},
        {dir.path(), "a directory"},
        {"/dev/zero", "a character device"},
        {"/dev/null", "a character device"},
    };
    for (const auto& [path, kind] : cases) {
        static _command table[2];
        const TableRead r = Read(path, table, 2);
        EXPECT_EQ(r.count, 0) << path;
        EXPECT_EQ(r.out, "Reading conf file: " + path + "\n--------Pocet aktivnich prikazu: 0-----------\n\n");
        EXPECT_EQ(r.err, path + ": not a regular file (" + kind + "), not read\n");
    }
}

// Above the maximum, however far, a period is the maximum, with a word for
// each active line; a comment says nothing.
TEST(CommandTable, APeriodAboveTheMaximumIsReportedNamingTheLine)
{
    TempDir dir;
    const std::string path = dir.write("tab",
                                       "315360000;echo at;0\n"
                                       "315360001;echo above;0\n"
                                       "#99999999999999999999;echo comment;0\n"
                                       "9223372036854775807;echo far;0\n");
    static _command table[4];
    const TableRead r = Read(path, table, 4);
    ASSERT_EQ(r.count, 3);
    EXPECT_EQ(r.err, path + ":2: period '315360001' is above the maximum 315360000, read as 315360000\n" + path +
                         ":4: period '9223372036854775807' is above the maximum 315360000, read as 315360000\n");
    // The record keeps the text; the scheduler reads it as the maximum.
    EXPECT_EQ(table[2].cas, "9223372036854775807");
    EXPECT_EQ(PeriodOf(table[2]), kMaxPeriodSeconds);
}

TEST(CommandTable, ActiveLinesBeyondCapacityAreIgnoredWithAMessageNamingTheLine)
{
    TempDir dir;
    std::string content;
    for (int i = 1; i <= 5; ++i)
        content += std::to_string(i) + ";echo " + std::to_string(i) + ";0\n";
    content += "#comment;beyond the table;0\n";
    // Guard records on both sides show that nothing outside the table is written.
    static _command storage[5];
    storage[0].text = "guard";
    storage[4].text = "guard";
    const std::string path = dir.write("tab", content);
    const TableRead r = Read(path, storage + 1, 3);

    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(storage[0].text, "guard");
    EXPECT_EQ(storage[4].text, "guard");
    EXPECT_EQ(storage[3].text, "echo 3");
    EXPECT_EQ(r.err, path + ":4: ignored, the table holds at most 3 commands\n" +
                         path + ":5: ignored, the table holds at most 3 commands\n");
    EXPECT_NE(r.out.find("--------Pocet aktivnich prikazu: 3-----------"), std::string::npos);
}

TEST(CommandTable, MissingFileIsReportedAndGivesNoCommands)
{
    static _command table[2];
    const std::string path = "/nonexistent/dir/pacertab";
    const TableRead r = Read(path, table, 2);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.out, "Reading conf file: " + path + "\n--------Pocet aktivnich prikazu: 0-----------\n\n");
    EXPECT_EQ(r.err, path + ": No such file or directory\n");
}

// pacer on an endless table starts up as on an empty table, and takes no
// more memory for it than on one: far less than the bytes it read.
TEST(CommandTable, PacerOnAnEndlessTableStartsUpWithNothingToRunInBoundedMemory)
{
    TempDir dir;
    const std::string endless = WriteEndlessFile(dir);
    const std::string tables[2] = {dir.write("empty", ""), endless};
    const std::string errors[2] = {"", endless + ":1: line longer than " + std::to_string(kMaxLineBytes) +
                                           " bytes, skipped\n" + endless + ":1: more than " +
                                           std::to_string(kMaxFileBytes) + " bytes, read no further\n"};
    long long peak[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        ChildProcess pacer(PACER_BINARY, {tables[i]});
        ASSERT_TRUE(pacer.waitForLineContaining("Nothing to run", 30s)) << tables[i] << "\n" << pacer.err();
        peak[i] = PeakMemory(pacer.pid());
        ASSERT_GT(peak[i], 0) << tables[i];
        const auto status = pacer.interruptUntilExit(20s);
        ASSERT_TRUE(status.has_value()) << tables[i];
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << tables[i] << ": " << *status;
        // The reader may take in the last lines well after the exit.
        pacer.waitFor([] { return false; }, 10s);
        EXPECT_EQ(pacer.err(), errors[i]) << tables[i];
    }
    EXPECT_LT(peak[1] - peak[0], static_cast<long long>(kMaxFileBytes))
        << "peak " << peak[1] << " bytes on an endless table, " << peak[0] << " on an empty one";
}

// The table the package installs on a board must start nothing: every
// line of it is a comment that not even the echo shows.
TEST(CommandTable, InstalledTableHoldsOnlyComments)
{
    static _command table[MAX_PRIKAZU];
    const TableRead r = Read(INSTALLED_PACERTAB, table, MAX_PRIKAZU);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.out, std::string("Reading conf file: ") + INSTALLED_PACERTAB +
                         "\n--------Pocet aktivnich prikazu: 0-----------\n\n");
    EXPECT_EQ(r.err, "");
}

} // namespace
