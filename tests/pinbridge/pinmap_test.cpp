// The pin map reader: what each line of the file gives.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <tuple>

#include "bridge_support.h"
#include "line_reader.h"
#include "pinmap.h"

namespace {

using namespace std::string_literals;

auto fields(const _gpio& record)
{
    return std::tie(record.pin, record.direction, record.bit, record.value);
}

struct Read {
    std::string out;
    std::string err;
    int openError;             // readConfig's result
    std::vector<_gpio> gpios;  // the records it gave
};

Read readMap(const std::string& path)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Read result;
    result.openError = readConfig(result.gpios, path);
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
    ASSERT_EQ(read.gpios.size(), line.records.size());
    for (std::size_t i = 0; i < read.gpios.size(); i++)
        EXPECT_EQ(fields(read.gpios[i]), fields(line.records[i])) << "record " << i;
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
        LineCase{"largest pin an int holds", "2147483647,I,0\n", {{2147483647, "I", 0, 0}},
                 "Pin:2147483647 -> I:0\n"},
        LineCase{"sign and blanks before a pin", " +7,O,1\n", {{7, "O", 1, 0}}, "Pin: +7 -> O:1\n"},
        LineCase{"pin out of range with direction N still ignored", "4294967307,N,0\n", {}, ""},
        LineCase{"skipped lines in between", "1,I,0\n\nbad\n3,N,1\n2,O,1\n",
                 {{1, "I", 0, 0}, {2, "O", 1, 0}}, "Pin:1 -> I:0\nPin:2 -> O:1\n"}),
    [](const testing::TestParamInfo<LineCase>& info) {
        std::string name = info.param.what;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// Neither is an error, but only an empty map is what it looks like: a map
// that cannot be opened says so, once, and its errno goes back for the
// service status.
TEST(PinMap, MissingOrEmptyFileGivesNoRecordsAndOnlyTheMissingOneAWarning)
{
    TempDir dir;
    dir.write("empty.conf", "");
    const struct {
        std::string path;
        int openError;
        std::string err;
    } cases[] = {
        {dir.file("empty.conf"), 0, ""},
        {dir.file("missing.conf"), ENOENT,
         "pinbridge: cannot read the pin map " + dir.file("missing.conf")
             + ": No such file or directory; serving no pins\n"},
        {dir.file("empty.conf/x"), ENOTDIR,
         "pinbridge: cannot read the pin map " + dir.file("empty.conf/x") + ": Not a directory; serving no pins\n"},
    };
    for (const auto& c : cases) {
        const Read read = readMap(c.path);
        EXPECT_EQ(read.out, "Mapping:\nMapping finish.\n") << c.path;
        EXPECT_EQ(read.err, c.err) << c.path;
        EXPECT_EQ(read.openError, c.openError) << c.path;
        EXPECT_TRUE(read.gpios.empty()) << c.path;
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
        ASSERT_EQ(read.gpios.size(), 2u) << bad;
        EXPECT_EQ(read.gpios[0].pin, 1);
        EXPECT_EQ(read.gpios[1].pin, 2);
    }
}

struct RefusedCase {
    std::string line;
    std::string message;  // after "PATH:2: ", before ", entry refused: "
    std::string shown;    // the line as the message shows it
};

// A pin beyond int would wrap into another pin when narrowed (4294967307
// and -4294967285 both onto 11), a negative one addresses no header pin,
// and a NUL byte would cut the fields short and reach the echo: each entry
// is refused with a message, and the lines around it are kept.
TEST(PinMap, EntriesWithABadPinOrANulByteAreRefusedNamingTheLine)
{
    const std::string pinRange = "pin outside 0 to 2147483647";
    const std::string nul = "NUL byte in the line";
    const RefusedCase cases[] = {
        {"4294967307,O,0", pinRange, "4294967307,O,0"},
        {"-4294967285,I,0", pinRange, "-4294967285,I,0"},
        {"2147483648,I,0", pinRange, "2147483648,I,0"},
        {"-1,I,0", pinRange, "-1,I,0"},
        // Past long as well: strtol's ERANGE, on every board.
        {"99999999999999999999,I,0", pinRange, "99999999999999999999,I,0"},
        {"-99999999999999999999,O,3", pinRange, "-99999999999999999999,O,3"},
        {"3\0,O,0"s, nul, "3\\0,O,0"},
        {"3,I,0\0 1"s, nul, "3,I,0\\0 1"},
        {"3,N\0,0"s, nul, "3,N\\0,0"},
        // Not an entry at all, but no text file holds a NUL byte.
        {"\0\0"s, nul, "\\0\\0"},
    };
    for (const RefusedCase& c : cases) {
        TempDir dir;
        const std::string path = dir.file("pinmap.conf");
        WriteWholeFile(path, "1,I,0\n" + c.line + "\n2,O,1\n");

        const Read read = readMap(path);

        const std::string shown = testing::PrintToString(c.line);
        EXPECT_EQ(read.out, "Mapping:\nPin:1 -> I:0\nPin:2 -> O:1\nMapping finish.\n") << shown;
        EXPECT_EQ(read.err, path + ":2: " + c.message + ", entry refused: " + c.shown + "\n") << shown;
        ASSERT_EQ(read.gpios.size(), 2u) << shown;
        EXPECT_EQ(read.gpios[0].pin, 1);
        EXPECT_EQ(read.gpios[1].pin, 2);
    }
}

std::string entries(int from, int count)
{
    std::string text;
    for (int i = from; i < from + count; i++)
        text += std::to_string(i % 40 + 1) + ",I," + std::to_string(i % kTableSize) + "\n";
    return text;
}

// Every refresh goes through all records: a map gives kMaxPinMapEntries at
// most, and says once where it stopped. Lines that make no record do not
// count.
TEST(PinMap, EntriesBeyondTheLimitAreIgnoredWithOneMessage)
{
    struct LimitCase {
        const char* what;
        std::string file;
        long refusedLine;  // of the bad bit; 0: none refused
        long ignoredLine;  // of the first entry ignored; 0: none
    };
    const std::string bad = "1,I,1000\n";
    const LimitCase cases[] = {
        {"exactly the limit", entries(0, kMaxPinMapEntries), 0, 0},
        {"one more", entries(0, kMaxPinMapEntries + 1), 0, kMaxPinMapEntries + 1},
        {"many more, a bad one among them", entries(0, kMaxPinMapEntries) + entries(0, 50) + bad + entries(0, 50),
         0, kMaxPinMapEntries + 1},
        {"unused, refused and other lines do not count",
         "7,N,0\n\nnot an entry\n" + bad + entries(0, kMaxPinMapEntries) + "7,N,0\n" + entries(0, 1), 4,
         kMaxPinMapEntries + 6},
    };
    for (const LimitCase& c : cases) {
        TempDir dir;
        const std::string path = dir.write("pinmap.conf", c.file);

        const Read read = readMap(path);

        ASSERT_EQ(read.gpios.size(), static_cast<std::size_t>(kMaxPinMapEntries)) << c.what;
        for (int i = 0; i < kMaxPinMapEntries; i++) {
            ASSERT_EQ(read.gpios[i].pin, i % 40 + 1) << c.what << ", record " << i;
            ASSERT_EQ(read.gpios[i].bit, i % kTableSize) << c.what << ", record " << i;
        }
        EXPECT_EQ(CountOf(read.out, "Pin:"), kMaxPinMapEntries) << c.what;
        std::string expected;
        if (c.refusedLine != 0)
            expected += path + ":" + std::to_string(c.refusedLine) + ": bit outside 0 to 999, entry refused: " +
                        bad.substr(0, bad.size() - 1) + "\n";
        // The first entry beyond is entry number kMaxPinMapEntries of the
        // same run of entries.
        if (c.ignoredLine != 0)
            expected += path + ":" + std::to_string(c.ignoredLine) + ": the map holds at most " +
                        std::to_string(kMaxPinMapEntries) + " entries, this and later lines ignored: " +
                        entries(kMaxPinMapEntries, 1).substr(0, entries(kMaxPinMapEntries, 1).size() - 1) + "\n";
        EXPECT_EQ(read.err, expected) << c.what;
    }
}

// /dev/zero as the map: one endless line, read only to the bound, then the
// bridge goes on with an empty map; a directory cannot be read at all.
TEST(PinMap, AnEndlessOrUnreadableMapEndsTheReadingWithAMessage)
{
    const Read zero = readMap("/dev/zero");
    EXPECT_EQ(zero.out, "Mapping:\nMapping finish.\n");
    EXPECT_EQ(zero.err, "/dev/zero:1: line longer than " + std::to_string(kMaxLineBytes) +
                            " bytes, skipped\n/dev/zero:1: more than " + std::to_string(kMaxFileBytes) +
                            " bytes, read no further\n");
    EXPECT_TRUE(zero.gpios.empty());

    TempDir dir;
    const Read directory = readMap(dir.path());
    EXPECT_EQ(directory.out, "Mapping:\nMapping finish.\n");
    EXPECT_EQ(directory.err, dir.path() + ": Is a directory\n");
    EXPECT_TRUE(directory.gpios.empty());
}

// The bridge on /dev/zero comes up serving an empty map, and takes no more
// memory for it than on an empty file: far less than the bytes it read.
// The bridge is killed at the end, not interrupted, so that this holds
// under ThreadSanitizer too.
TEST(PinMap, BridgeOnAnEndlessMapComesUpInBoundedMemory)
{
    long long peak[2] = {0, 0};
    for (const bool endless : {false, true}) {
        BridgeProcess bridge;
        BridgeSetup setup;
        // A later -c wins over the one that names the bridge's own map.
        if (endless)
            setup.args = {"-c", "/dev/zero"};
        ASSERT_TRUE(bridge.start("", setup)) << bridge.process.err();
        peak[endless] = PeakMemory(bridge.process.pid());
        ASSERT_GT(peak[endless], 0);
        EXPECT_NE(bridge.process.out().find("Mapping:\nMapping finish.\n"), std::string::npos);
        const std::string expected = endless ? "/dev/zero:1: line longer than " + std::to_string(kMaxLineBytes) +
                                                   " bytes, skipped\n/dev/zero:1: more than " +
                                                   std::to_string(kMaxFileBytes) + " bytes, read no further\n"
                                             : "";
        // Standard error comes through a pipe of its own, so it may lag
        // behind the lines that show the bridge up.
        bridge.process.waitFor([&] { return bridge.process.err() == expected; });
        EXPECT_EQ(bridge.process.err(), expected);
    }
    EXPECT_LT(peak[1] - peak[0], static_cast<long long>(kMaxFileBytes))
        << "peak " << peak[1] << " bytes on /dev/zero, " << peak[0] << " on an empty map";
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
    EXPECT_TRUE(read.gpios.empty());
}

}  // namespace
