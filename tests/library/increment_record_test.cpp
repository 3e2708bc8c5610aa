// The increment file's line as incFile writes it, as incFile reads its own
// counter back and as pacer's watchdog judges it, side by side on the same
// files: the two readings must differ only where they are meant to.
#include "increment_file_internal.h"
#include "increment_record.h"

#include <gtest/gtest.h>

#include "file_handles.h"
#include "temp_dir.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

namespace {

struct Watchdog {
    std::int32_t counter;
    std::int32_t pid;
    bool accepted;
};

struct ReadingCase {
    const char* kind;
    std::string content;
    int writer;                      // the counter incFile goes on from
    std::optional<Watchdog> watchdog; // nothing: not exactly two fields
};

const std::string kLongLine = "1;" + std::string(96, ' ') + "12345\n";

const ReadingCase kReadings[] = {
    {"valid", "42;1234\n", 42, Watchdog{42, 1234, true}},
    {"empty", "", 0, std::nullopt},
    {"first line empty", "\n17;1234\n", 0, std::nullopt},
    {"one field", "17\n", 17, std::nullopt},
    {"three fields", "17;1234;5\n", 17, std::nullopt},
    {"an empty third field", "17;1234;\n", 17, std::nullopt},
    {"separators only", ";;\n", 0, std::nullopt},
    {"comma: a separator for the writer alone", "41,999\n", 41, std::nullopt},
    {"empty counter: the writer skips to the next field", ";7\n", 7, Watchdog{0, 7, true}},
    {"negative counter", "-5;99\n", -5, Watchdog{-5, 99, true}},
    {"zero pid", "17;0\n", 17, Watchdog{17, 0, false}},
    {"negative pid", "17;-3\n", 17, Watchdog{17, -3, false}},
    {"wide numbers, clamped to 32 bits", "4294967295;99999999999\n", INT32_MAX, Watchdog{INT32_MAX, INT32_MAX, true}},
    {"wide negative", "-2147483649;5\n", INT32_MIN, Watchdog{INT32_MIN, 5, true}},
    {"garbage after the digits", "12abc;7xyz\r\n", 12, Watchdog{12, 7, true}},
    {"garbage instead of a counter", "abc;5\n", 0, Watchdog{0, 5, true}},
    {"leading blanks", "  7;1", 7, Watchdog{7, 1, true}},
    {"no newline", "17;1234", 17, Watchdog{17, 1234, true}},
    // Cut after 99 characters: inside the pid's digits.
    {"long line", kLongLine, 1, Watchdog{1, 1, true}},
    // Cut after 99 characters: the pid is never reached.
    {"long first field", "12;" + std::string(150, 'x') + "\n3;1\n", 12, Watchdog{12, 0, false}},
    {"NUL byte ends the line", std::string("17\0;5\n", 6), 17, std::nullopt},
};

TEST(IncrementRecord, WriterAndWatchdogReadTheSameFilesAsDocumented)
{
    for (const ReadingCase& c : kReadings) {
        SCOPED_TRACE(c.kind);
        TempDir dir;
        const std::string path = dir.write("inc", c.content);

        FilePtr file(std::fopen(path.c_str(), "re"));
        ASSERT_TRUE(file);
        const std::optional<std::string> line = increment_record::FirstLine(file.get());
        EXPECT_EQ(line.has_value(), !c.content.empty());
        const std::string text = line.value_or("");
        EXPECT_LE(text.size(), 99u);

        EXPECT_EQ(increment_record::WriterCounter(text), c.writer);
        // The writer's own reading of the file, opening included.
        EXPECT_EQ(increment_file_internal::readCounter(path), c.writer);

        const std::optional<increment_record::WatchdogFields> fields = increment_record::WatchdogReading(text);
        ASSERT_EQ(fields.has_value(), c.watchdog.has_value());
        if (fields) {
            EXPECT_EQ(fields->counter, c.watchdog->counter);
            EXPECT_EQ(fields->pid, c.watchdog->pid);
            EXPECT_EQ(fields->accepted(), c.watchdog->accepted);
        }
    }
}

struct FormatCase {
    unsigned int counter;
    unsigned int pid;
    const char* line;
    int writer;
    Watchdog watchdog;
};

// What incFile writes, and what each side reads back from it: a counter
// above INT32_MAX never comes out of incFile, which starts over there, but
// the format itself takes any unsigned value.
const FormatCase kFormats[] = {
    {1, 1234, "1;1234\n", 1, {1, 1234, true}},
    {0, 1, "0;1\n", 0, {0, 1, true}},
    {INT32_MAX, 4194304, "2147483647;4194304\n", INT32_MAX, {INT32_MAX, 4194304, true}},
    {UINT_MAX, UINT_MAX, "4294967295;4294967295\n", INT32_MAX, {INT32_MAX, INT32_MAX, true}},
    {7, 0, "7;0\n", 7, {7, 0, false}},
};

TEST(IncrementRecord, FormattedLinesReadBackOnBothSides)
{
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.line);
        const std::string line = increment_record::Format(c.counter, c.pid);
        EXPECT_EQ(line, c.line);

        TempDir dir;
        const std::string path = dir.write("inc", line);
        EXPECT_EQ(increment_file_internal::readCounter(path), c.writer);
        FilePtr file(std::fopen(path.c_str(), "re"));
        ASSERT_TRUE(file);
        const std::optional<std::string> first = increment_record::FirstLine(file.get());
        ASSERT_EQ(first, std::optional<std::string>(line));
        const std::optional<increment_record::WatchdogFields> fields = increment_record::WatchdogReading(*first);
        ASSERT_TRUE(fields.has_value());
        EXPECT_EQ(fields->counter, c.watchdog.counter);
        EXPECT_EQ(fields->pid, c.watchdog.pid);
        EXPECT_EQ(fields->accepted(), c.watchdog.accepted);
    }
}

} // namespace
