#include "capture.h"
#include "child_process.h"
#include "pacer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TableRead {
    int count;
    std::string out;
    std::string err;
};

TableRead Read(const std::string& path, _command* table, int capacity)
{
    Capture out;
    Capture err;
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

TEST(CommandTable, LongLinesAreReadWhole)
{
    TempDir dir;
    const std::string command = "echo " + std::string(1000, 'x');
    static _command table[2];
    const TableRead r = Read(dir.write("tab", "1;" + command + ";0\n2;echo after;0\n"), table, 2);
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(table[0].text, command);
    EXPECT_EQ(table[1].text, "echo after");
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
