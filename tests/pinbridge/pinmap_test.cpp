// The pin map reader: what each line of the file gives.
#include <gtest/gtest.h>

#include <tuple>

#include "pinmap.h"
#include "bridge_support.h"

namespace {

auto fields(const _gpio& record)
{
    return std::tie(record.pin, record.direction, record.bit, record.value);
}

struct Read {
    std::string out;
    std::string err;
};

Read readMap(const std::string& path)
{
    gpios.clear();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    readConfig(path);
    Read result;
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

struct LineCase {
    const char* what;
    std::string file;
    std::vector<_gpio> records;
    std::string echo;  // between "Mapping:" and "Mapping finish."
};

void PrintTo(const LineCase& line, std::ostream* os)
{
    *os << testing::PrintToString(line.file);
}

class PinMapLines : public testing::TestWithParam<LineCase> {};

TEST_P(PinMapLines, GiveTheirRecordsAndEcho)
{
    const LineCase& line = GetParam();
    TempDir dir;
    dir.write("pinmap.conf", line.file);

    const Read read = readMap(dir.file("pinmap.conf"));

    EXPECT_EQ(read.out, "Mapping:\n" + line.echo + "Mapping finish.\n");
    EXPECT_EQ(read.err, "");
    ASSERT_EQ(gpios.size(), line.records.size());
    for (std::size_t i = 0; i < gpios.size(); i++)
        EXPECT_EQ(fields(gpios[i]), fields(line.records[i])) << "record " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, PinMapLines,
    testing::Values(
        LineCase{"input", "11,I,0\n", {{11, "I", 0, 0}}, "Pin:11 -> I:0\n"},
        LineCase{"output", "12,O,0\n", {{12, "O", 0, 0}}, "Pin:12 -> O:0\n"},
        LineCase{"unused pin", "13,N,5\n", {}, ""},
        LineCase{"four fields", "5,I,3,\n", {}, ""},
        LineCase{"two fields", "5,I\n", {}, ""},
        LineCase{"empty line", "\n", {}, ""},
        LineCase{"lower case direction kept", "5,i,3\n", {{5, "i", 3, 0}}, "Pin:5 -> i:3\n"},
        LineCase{"blanks kept in the direction", " 5, I ,3\n", {{5, " I ", 3, 0}}, "Pin: 5 ->  I :3\n"},
        LineCase{"no digits read as 0", "x,I,y\n", {{0, "I", 0, 0}}, "Pin:x -> I:y\n"},
        LineCase{"echo as written", "011,I,3\n", {{11, "I", 3, 0}}, "Pin:011 -> I:3\n"},
        LineCase{"no comment syntax", "# 3,I,4\n", {{0, "I", 4, 0}}, "Pin:# 3 -> I:4\n"},
        LineCase{"carriage return stays in the last field", "7,O,4\r\n", {{7, "O", 4, 0}},
                 "Pin:7 -> O:4\r\n"},
        LineCase{"last line without line end", "1,I,1\n2,O,2", {{1, "I", 1, 0}, {2, "O", 2, 0}},
                 "Pin:1 -> I:1\nPin:2 -> O:2\n"},
        LineCase{"duplicates kept in file order", "5,I,0\n5,O,0\n", {{5, "I", 0, 0}, {5, "O", 0, 0}},
                 "Pin:5 -> I:0\nPin:5 -> O:0\n"},
        LineCase{"first and last bit of the tables", "1,I,0\n2,O,999\n",
                 {{1, "I", 0, 0}, {2, "O", 999, 0}}, "Pin:1 -> I:0\nPin:2 -> O:999\n"},
        LineCase{"skipped lines in between", "1,I,0\n\nbad\n3,N,1\n2,O,1\n",
                 {{1, "I", 0, 0}, {2, "O", 1, 0}}, "Pin:1 -> I:0\nPin:2 -> O:1\n"}),
    [](const testing::TestParamInfo<LineCase>& info) {
        std::string name = info.param.what;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(PinMap, MissingOrEmptyFileGivesNoRecordsAndNoMessage)
{
    TempDir dir;
    dir.write("empty.conf", "");
    for (const std::string& path : {dir.file("missing.conf"), dir.file("empty.conf")}) {
        const Read read = readMap(path);
        EXPECT_EQ(read.out, "Mapping:\nMapping finish.\n") << path;
        EXPECT_EQ(read.err, "") << path;
        EXPECT_TRUE(gpios.empty()) << path;
    }
}

// A bit outside the tables would address past them in every refresh.
TEST(PinMap, BitOutsideTheTablesIsRefusedNamingTheLine)
{
    for (const std::string bad : {"3,I,1000", "3,O,-1", "3,I,4294967296", "3,x,5000"}) {
        TempDir dir;
        const std::string path = dir.file("pinmap.conf");
        WriteWholeFile(path, "1,I,0\n" + bad + "\n2,O,1\n");

        const Read read = readMap(path);

        EXPECT_EQ(read.out, "Mapping:\nPin:1 -> I:0\nPin:2 -> O:1\nMapping finish.\n") << bad;
        EXPECT_NE(read.err.find(path + ":2:"), std::string::npos) << read.err;
        EXPECT_NE(read.err.find(bad), std::string::npos) << read.err;
        ASSERT_EQ(gpios.size(), 2u) << bad;
        EXPECT_EQ(gpios[0].pin, 1);
        EXPECT_EQ(gpios[1].pin, 2);
    }
}

// The map the README's run command starts the bridge with.
TEST(PinMap, ExampleMapIsReadWhole)
{
    const Read read = readMap(EXAMPLE_PINMAP);
    EXPECT_EQ(read.err, "");
    EXPECT_EQ(read.out,
              "Mapping:\nPin:11 -> I:0\nPin:13 -> I:1\nPin:15 -> I:2\n"
              "Pin:12 -> O:0\nPin:16 -> O:1\nPin:18 -> O:2\nMapping finish.\n");
}

// The map the package installs on a board maps no pin: its explanations
// never hold the two commas that make a line an entry.
TEST(PinMap, InstalledMapHoldsNoEntry)
{
    const Read read = readMap(INSTALLED_PINMAP);
    EXPECT_EQ(read.err, "");
    EXPECT_EQ(read.out, "Mapping:\nMapping finish.\n");
    EXPECT_TRUE(gpios.empty());
}

}  // namespace
